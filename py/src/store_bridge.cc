#include "store_bridge.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>


namespace ambrel::py {

namespace {

// Admission of listener threads into Python. A foreign thread that asks for
// the GIL once finalization has begun is ended inside CPython (or blocked
// for good, in later versions), so no listener thread may ask after the
// atexit hook; the ones admitted before it are waited for there.
struct InterpreterGate {
  std::mutex mu;
  std::condition_variable left;
  // State below is protected by mu.
  bool exiting = false;
  int inside = 0;  // admitted threads that have not yet released the GIL
};

// Never destroyed: listener threads may still run while the process tears
// down its static objects.
InterpreterGate& interpreter_gate() {
  static InterpreterGate* const gate = new InterpreterGate;
  return *gate;
}

// How long exit waits for deliveries already under way.
constexpr std::chrono::seconds kExitGrace{2};

// Runs `body` with the GIL held and returns true; returns false without
// running it once the interpreter is exiting.
template <typename Body>
bool with_gil(Body&& body) {
  InterpreterGate& gate = interpreter_gate();
  {
    std::lock_guard lock(gate.mu);
    if (gate.exiting || !Py_IsInitialized()) return false;
    ++gate.inside;
  }
  const PyGILState_STATE state = PyGILState_Ensure();
  body();
  PyGILState_Release(state);
  {
    std::lock_guard lock(gate.mu);
    --gate.inside;
  }
  gate.left.notify_all();
  return true;
}

// A listener's strong reference to its Python callable. The last copy of a
// listener's handler goes on the listener's own thread, so the reference
// is dropped there, under the GIL.
class CallbackRef {
 public:
  // REQUIRES: the GIL is held.
  explicit CallbackRef(PyObject* callable) : callable_(callable) { Py_INCREF(callable_); }
  ~CallbackRef() {
    // Left behind when the interpreter is exiting.
    with_gil([this] { Py_DECREF(callable_); });
  }
  CallbackRef(const CallbackRef&) = delete;
  CallbackRef& operator=(const CallbackRef&) = delete;

  PyObject* get() const { return callable_; }

 private:
  PyObject* const callable_;
};

}  // namespace

void set_gate_rate_store(GateOptions& options, std::shared_ptr<RateLimitStore> store) {
  options.rate_store = std::move(store);
}

void set_gate_broadcaster(GateOptions& options, std::shared_ptr<InvalidationBroadcaster> broadcaster) {
  options.broadcaster = std::move(broadcaster);
}

void spawn_python_listener(InvalidationBroadcaster& broadcaster, PyObject* callback, ScopeDelivery deliver,
                           std::optional<ListenerHandle>& out) {
  auto callable = std::make_shared<const CallbackRef>(callback);
  out = spawn_listener(broadcaster, [callable = std::move(callable), deliver](const InvalidationScope& scope) {
    with_gil([&] { deliver(callable->get(), scope); });
  });
}

void python_exiting() {
  InterpreterGate& gate = interpreter_gate();
  {
    std::lock_guard lock(gate.mu);
    gate.exiting = true;
  }
  // The admitted threads wait for the GIL we hold: let them have it.
  PyThreadState* const saved = PyEval_SaveThread();
  {
    std::unique_lock lock(gate.mu);
    gate.left.wait_for(lock, kExitGrace, [&] { return gate.inside == 0; });
  }
  PyEval_RestoreThread(saved);
}

void write_stderr(const std::string& line) {
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere else to report it
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace ambrel::py
