/*
 * Starts Linux threads with a chosen stack size. The body is moved to the heap and its pointer is
 * passed to pthread_create. thread_main takes ownership of it and frees it once the body returns,
 * and the public functions either detach the thread or join it.
 */
#include "platform/platform.hpp"

#include <pthread.h>

namespace platform {
namespace {

void *thread_main(void *raw) {
    // The unique_ptr takes ownership, so the body is freed once it has run.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()> *>(raw));
    (*body)();
    return nullptr;
}

IoResult<pthread_t> start_thread(std::size_t stack_size, std::function<void()> body) {
    pthread_attr_t attr;
    if (int error = pthread_attr_init(&attr); error != 0)
        return std::unexpected(os_error(error));
    if (int error = pthread_attr_setstacksize(&attr, stack_size); error != 0) {
        pthread_attr_destroy(&attr);
        return std::unexpected(os_error(error));
    }
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_t thread{};
    int error = pthread_create(&thread, &attr, thread_main, owned.get());
    // The attributes are needed only during creation, so they are destroyed on both the success
    // and the failure path.
    pthread_attr_destroy(&attr);
    if (error != 0)
        return std::unexpected(os_error(error));
    // Ownership passes to the thread only after a successful create; on failure, owned still frees
    // the body.
    owned.release();
    return thread;
}

} // namespace

IoResult<void> start_detached_thread(std::size_t stack_size, std::function<void()> body) {
    auto thread = start_thread(stack_size, std::move(body));
    if (!thread)
        return std::unexpected(thread.error());
    pthread_detach(*thread);
    return {};
}

IoResult<void> run_thread_and_wait(std::size_t stack_size, std::function<void()> body) {
    auto thread = start_thread(stack_size, std::move(body));
    if (!thread)
        return std::unexpected(thread.error());
    // Once the join returns, everything the body wrote is visible to the caller.
    pthread_join(*thread, nullptr);
    return {};
}

} // namespace platform
