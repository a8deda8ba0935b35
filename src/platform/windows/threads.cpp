/*
 * Runs a function on a new system thread with a chosen reserved stack size, either detached or
 * waited for. The function is moved to the heap, its pointer is handed to the thread, and
 * thread_main takes ownership and frees it once the body has run.
 */
#include "platform/platform.hpp"

#include <windows.h>

namespace platform {
namespace {

DWORD WINAPI thread_main(void *raw) {
    // Taking ownership here frees the heap copy of the function when this thread finishes.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()> *>(raw));
    (*body)();
    return 0;
}

IoResult<HANDLE> start_thread(std::size_t stack_size, std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    // The size reserves the stack; committing the whole of it would cost memory up front.
    HANDLE thread = CreateThread(nullptr, stack_size, thread_main, owned.get(),
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr)
        return std::unexpected(last_os_error());
    // Ownership passes to the new thread only once it exists; if creation fails, the unique_ptr
    // still frees the function here.
    owned.release();
    return thread;
}

} // namespace

IoResult<void> start_detached_thread(std::size_t stack_size, std::function<void()> body) {
    auto thread = start_thread(stack_size, std::move(body));
    if (!thread)
        return std::unexpected(thread.error());
    CloseHandle(*thread);
    return {};
}

IoResult<void> run_thread_and_wait(std::size_t stack_size, std::function<void()> body) {
    auto thread = start_thread(stack_size, std::move(body));
    if (!thread)
        return std::unexpected(thread.error());
    // Blocks until the thread has ended, then closes its handle.
    WaitForSingleObject(*thread, INFINITE);
    CloseHandle(*thread);
    return {};
}

} // namespace platform
