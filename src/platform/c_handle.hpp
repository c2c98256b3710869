#pragma once
// Owners of C libraries' handles: a unique_ptr whose deleter is the library's own free function, so
// no owner spells out a deleter of its own.
#include <memory>

namespace zorvan::platform {

template <auto Free>
struct CFree {
    template <class T>
    void operator()(T* handle) const noexcept {
        Free(handle);
    }
};

// CHandle<zip_t, zip_discard>, CHandle<std::FILE, std::fclose>, …
template <class T, auto Free>
using CHandle = std::unique_ptr<T, CFree<Free>>;

}  // namespace zorvan::platform
