// Shared libraries loaded when first needed. Libraries that only some commands use (the
// Secret Service client with GLib, the HTTPS client) are opened by the code that needs them,
// so that every other command starts without loading and relocating them.
#pragma once
#include <initializer_list>
#include <optional>

namespace dynlib {

// A library opened for the rest of the process. It is never closed: libraries such as GLib
// register types and start threads that must outlive any one caller.
class Library {
 public:
  // The first of `names` that loads (its dependencies with it); none when none does.
  static std::optional<Library> open(std::initializer_list<const char*> names);

  // The address of `name` in the library or in one of its dependencies; null when absent.
  void* symbol(const char* name) const;

  // Binds a function pointer to the symbol of that name; false when it is absent.
  template <class F>
  bool bind(F*& out, const char* name) const {
    out = reinterpret_cast<F*>(symbol(name));
    return out != nullptr;
  }

 private:
  explicit Library(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace dynlib
