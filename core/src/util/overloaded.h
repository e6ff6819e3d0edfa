// The visitor of a variant made of several lambdas, one per alternative.
#pragma once

namespace velko::core::util {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace velko::core::util
