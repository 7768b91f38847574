#pragma once
// layer: base
// One visitor out of several lambdas, for std::visit over the engine's variants (errors, job
// states) in the engine and in a front end alike.

namespace tessuro {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace tessuro
