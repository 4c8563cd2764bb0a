#pragma once

#include <functional>
#include <memory>

namespace vesk {

class ProviderContainer;

// A named, lazily created shared object of one dependency scope. Declare providers as
// `inline const Provider<T> fooProvider{"foo", [](ProviderContainer &c) { ... }};` in the owning
// feature's public header; the container keys them by address.
template<typename T>
struct Provider {
    const char *name;
    std::function<std::shared_ptr<T>(ProviderContainer &)> create;
};

} // namespace vesk
