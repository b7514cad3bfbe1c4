// Redis replies as a server sends them, through the reply reader and then
// the stores' reading of each reply. Input: a budget byte b (16 * (b + 1)
// bytes), a byte whose high bit starts a new budget after every reply, as a
// link does per command, and whose low 7 bits are a count n, n chunk lengths
// (a byte each, length byte + 1, used in turn; n = 0 feeds one byte at a
// time), then the stream.
//
// Checks: the stream fed whole and fed in chunks gives the same replies, the
// same error replies and the same failure; the replies of one budget never
// take more bytes of the stream than it; every reply reads as a
// ZCOUNT count, an EXEC answer, a stored session and a pushed message
// without fault, and the counts read are the integers sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ambrel/redis/broadcaster.h"
#include "ambrel/redis/connection.h"
#include "ambrel/redis/rate_limit.h"
#include "ambrel/redis/session_store.h"
#include "fuzz_fixtures.h"

namespace {

using ambrel::fuzz::fixture_failure;
using ambrel::redis::Reply;
using ambrel::redis::ReplyReader;

// What a reader gave back: replies and error replies in order, then the
// failure that ended the stream, if one did.
struct Outcome {
  std::vector<std::variant<Reply, ReplyReader::Error>> items;
  std::optional<ReplyReader::Error> failure;
  bool operator==(const Outcome&) const = default;
};

// Takes every reply the reader has whole; false once it has failed.
bool drain(ReplyReader& reader, bool restart, Outcome& out) {
  for (;;) {
    auto next = reader.next();
    if (next && !*next) return true;
    if (!next && next.error().kind != ReplyReader::Error::Kind::kServer) {
      out.failure = std::move(next).error();
      return false;
    }
    if (next) {
      out.items.emplace_back(std::move(**next));
    } else {
      out.items.emplace_back(std::move(next).error());
    }
    if (restart) reader.start();
  }
}

// The fewest bytes of the stream that can have made `reply`.
std::size_t least_bytes(const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::kString: return reply.text.size() + 5;  // "$" length "\r\n" text "\r\n"
    case Reply::Kind::kStatus: return reply.text.size() + 3;
    case Reply::Kind::kArray: {
      std::size_t total = 3;
      for (const Reply& element : reply.elements) total += least_bytes(element);
      return total;
    }
    case Reply::Kind::kNil:
    case Reply::Kind::kInteger: return 3;
  }
  return 3;
}

// The most bytes that one budget took.
std::size_t least_bytes(const Outcome& outcome, bool restart) {
  std::size_t total = 0, most = 0;
  for (const auto& item : outcome.items) {
    const std::size_t bytes = std::holds_alternative<Reply>(item)
                                  ? least_bytes(std::get<Reply>(item))
                                  : std::get<ReplyReader::Error>(item).message.size() + 3;
    total = restart ? bytes : total + bytes;
    most = std::max(most, total);
  }
  return most;
}

// The stores' reading of one reply: no shape may fault it.
void interpret(const Reply& reply) {
  (void)ambrel::redis::count_from_reply(reply);
  // record_and_count's transaction: MULTI's three commands, then the counts.
  const std::size_t windows = reply.elements.size() > 3 ? reply.elements.size() - 3 : 1;
  if (const auto counts = ambrel::redis::counts_from_exec(reply, 3, windows)) {
    if (counts->size() != windows) fixture_failure("an EXEC answer read to the wrong number of counts");
    for (std::size_t i = 0; i < windows; ++i) {
      if (static_cast<long long>((*counts)[i]) != reply.elements[3 + i].integer) {
        fixture_failure("an EXEC answer read to a count that was not sent");
      }
    }
  }
  (void)ambrel::redis::session_from_reply(reply);
  (void)ambrel::redis::scope_from_push(reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t budget = 16 * (std::size_t{data[0]} + 1);
  const bool restart = (data[1] & 0x80) != 0;
  const std::size_t chunk_count = data[1] & 0x7f;
  if (size < 2 + chunk_count) return 0;
  std::vector<std::size_t> chunks;
  for (std::size_t i = 0; i < chunk_count; ++i) chunks.push_back(std::size_t{data[2 + i]} + 1);
  if (chunks.empty()) chunks.push_back(1);
  const std::string_view stream = ambrel::fuzz::text_of(data + 2 + chunk_count, size - 2 - chunk_count);

  Outcome whole;
  {
    ReplyReader reader(budget);
    reader.feed(stream);
    drain(reader, restart, whole);
  }
  Outcome split;
  {
    ReplyReader reader(budget);
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
      const std::size_t length = std::min(chunks[i % chunks.size()], stream.size() - at);
      reader.feed(stream.substr(at, length));
      at += length;
      if (!drain(reader, restart, split)) break;
    }
    if (stream.empty()) drain(reader, restart, split);
  }
  if (!(whole == split)) fixture_failure("the stream read whole and read in chunks gave different replies");
  if (const std::size_t taken = least_bytes(whole, restart); taken > budget) {
    fixture_failure("replies of at least " + std::to_string(taken) + " bytes passed a budget of " +
                    std::to_string(budget));
  }
  for (const auto& item : whole.items) {
    if (const Reply* reply = std::get_if<Reply>(&item)) interpret(*reply);
  }
  return 0;
}
