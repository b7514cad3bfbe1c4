// Overloaded{lambdas...}: one visitor for std::visit out of several lambdas.
#pragma once

namespace ambrel {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace ambrel
