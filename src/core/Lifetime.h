#pragma once

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <type_traits>
#include <utility>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

// A coroutine of a QObject must not go on after the object is gone: whatever resumes it (a
// thread-pool future, a timer, a reply) knows nothing of the object. Every co_await in such a
// coroutine goes through guarded(owner, work): the work is awaited, and when the owner died
// meanwhile, OwnerDestroyed is thrown at that co_await. The coroutine unwinds without touching
// the object, and a coroutine awaiting it learns that its result will never come.
//
//     const MicrophoneAuthorization status = co_await guarded(this, microphoneStatus());
//     setMicrophone(permissionState(status));
//
// The result goes into a local first: around a member call, "setMicrophone(co_await ...)", the
// compiler may look at the object (a sanitizer's type check does) before the co_await resumes
// with its result or its exception. The work itself runs to its end either way; only what follows
// the co_await is skipped.
// OwnerDestroyed is no std::exception, so that a coroutine's handler for the work's own
// failures ("catch (const std::exception&)") lets it through; a "catch (...)" around a guarded
// co_await must look at the owner before going on.
class OwnerDestroyed { };

namespace lifetime_detail {

template<typename T>
QCoro::Task<T> guardedTask(QPointer<const QObject> owner, QCoro::Task<T> work)
{
    if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
        if (!owner)
            throw OwnerDestroyed();
    } else {
        T value = co_await std::move(work);
        if (!owner)
            throw OwnerDestroyed();
        co_return value;
    }
}

template<typename T>
QCoro::Task<T> asTask(QFuture<T> future)
{
    if constexpr (std::is_void_v<T>)
        co_await future;
    else
        co_return co_await future;
}

// Any other awaiter (one with await_ready, await_suspend and await_resume of its own).
template<typename Awaiter>
auto asTask(Awaiter awaiter) -> QCoro::Task<std::decay_t<decltype(awaiter.await_resume())>>
{
    co_return co_await std::move(awaiter);
}

template<typename T>
struct IsTask : std::false_type { };
template<typename T>
struct IsTask<QCoro::Task<T>> : std::true_type { };

}  // namespace lifetime_detail

// Awaits a task, a future or an awaiter on behalf of owner (see above).
template<typename Work>
auto guarded(const QObject* owner, Work&& work)
{
    using Plain = std::remove_cvref_t<Work>;
    if constexpr (lifetime_detail::IsTask<Plain>::value) {
        static_assert(!std::is_lvalue_reference_v<Work>, "pass a task by value: guarded(owner, std::move(task))");
        return lifetime_detail::guardedTask(QPointer<const QObject>(owner), std::move(work));
    } else {
        return lifetime_detail::guardedTask(QPointer<const QObject>(owner), lifetime_detail::asTask(Plain(work)));
    }
}
