#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace TestSupport {

// Process-wide state a test sets (a shared implementation, a factory, a handler), put back as it
// was when the object goes: the next test, or the same one repeated, starts from what it found.
// `set` installs a value and returns the one it replaced, as every setShared does:
//     TestSupport::ScopedHook installed(&SystemInfo::setShared, fake);
template <class Value>
class ScopedHook {
public:
    using Setter = Value (*)(Value);

    ScopedHook(Setter set, std::type_identity_t<Value> value)
        : m_set(set)
        , m_previous(set(std::move(value)))
    {
    }
    ~ScopedHook() { m_set(std::move(m_previous)); }
    ScopedHook(const ScopedHook&) = delete;
    ScopedHook& operator=(const ScopedHook&) = delete;

private:
    Setter m_set;
    Value m_previous;
};

// The shared implementation of an interface for the lifetime of the object:
//     TestSupport::ScopedShared<Notifications> installed{fake};
template <class Interface>
class ScopedShared : public ScopedHook<std::shared_ptr<Interface>> {
public:
    explicit ScopedShared(std::shared_ptr<Interface> implementation)
        : ScopedHook<std::shared_ptr<Interface>>(&Interface::setShared, std::move(implementation))
    {
    }
};

}  // namespace TestSupport
