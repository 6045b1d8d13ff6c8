// OpenSSL objects held by std::unique_ptr, each freed by its own function. Never throws.
#pragma once

#include <memory>

namespace vm::signing {

template <class T, void (*F)(T*)>
struct OpensslFree {
  void operator()(T* p) const { F(p); }
};
template <class T, void (*F)(T*)>
using OpensslHandle = std::unique_ptr<T, OpensslFree<T, F>>;

}  // namespace vm::signing
