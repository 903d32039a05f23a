// A visitor made of lambdas, one per alternative of a std::variant.
#pragma once

namespace tessary {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace tessary
