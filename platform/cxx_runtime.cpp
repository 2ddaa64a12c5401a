// The pieces of the C++ runtime that the Windows programs carry in place of libstdc++'s own, so
// that they do not pull in what nobody sees in a windowed program: the verbose terminate handler
// (with the demangler and the C runtime's printf behind it) and the library's exceptions with
// text, which bring a second std::string, copy-on-write, with them. Linked as an object ahead of
// libstdc++, so that the library's definitions are never taken.
#include <cstdlib>
#include <exception>
#include <new>
#include <typeinfo>

namespace {

// What the library's text-bearing exceptions become: the same text, caught as std::exception.
// They only arise from a fault in the program (an index out of range, a null string); a string
// too long to be had is std::bad_alloc, as any other request for too much memory.
class CLibraryFault : public std::exception {
  public:
    explicit CLibraryFault(const char* text) noexcept : Text(text) {}
    const char* what() const noexcept override { return Text; }

  private:
    const char* Text;  // the library's own, of static storage
};

}  // namespace

namespace __gnu_cxx {
// The handler std::terminate calls: ends the process at once.
void __verbose_terminate_handler() {
    std::abort();
}
}  // namespace __gnu_cxx

namespace std {
void __throw_bad_exception() {
    throw bad_exception();
}
void __throw_bad_alloc() {
    throw bad_alloc();
}
void __throw_bad_array_new_length() {
    throw bad_array_new_length();
}
void __throw_bad_cast() {
    throw bad_cast();
}
void __throw_bad_typeid() {
    throw bad_typeid();
}
void __throw_length_error(const char*) {
    throw bad_alloc();
}
void __throw_logic_error(const char* text) {
    throw CLibraryFault(text);
}
void __throw_domain_error(const char* text) {
    throw CLibraryFault(text);
}
void __throw_invalid_argument(const char* text) {
    throw CLibraryFault(text);
}
void __throw_out_of_range(const char* text) {
    throw CLibraryFault(text);
}
void __throw_out_of_range_fmt(const char* format, ...) {
    throw CLibraryFault(format);
}
void __throw_runtime_error(const char* text) {
    throw CLibraryFault(text);
}
void __throw_range_error(const char* text) {
    throw CLibraryFault(text);
}
void __throw_overflow_error(const char* text) {
    throw CLibraryFault(text);
}
void __throw_underflow_error(const char* text) {
    throw CLibraryFault(text);
}
}  // namespace std
