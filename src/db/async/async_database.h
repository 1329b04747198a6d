#pragma once
// The event loop's way into the database: work is a callable on a ServerDatabase, and the
// coroutine that asks gets its result (or its exception) back on its own executor.
// Writes (readings, settings, weather rows) go to one writer connection in order; reads
// (the API's queries) may run on any connection of a small read pool beside the writer.
//
// Thread safety: read() and write() are called from the event loop; the callables run on
// database threads and must touch nothing but the ServerDatabase they are given.
#include <type_traits>
#include <utility>

#include "db/server_database.h"
#include "util/asio.h"

namespace quillaby::db {

class AsyncDatabase {
public:
    // Until the database threads exist, work runs inline on this open database.
    explicit AsyncDatabase(ServerDatabase& inlineDatabase) : _writer(inlineDatabase) {}
    AsyncDatabase(const AsyncDatabase&) = delete;
    AsyncDatabase& operator=(const AsyncDatabase&) = delete;

    template <typename F>
    awaitable<std::invoke_result_t<F&, ServerDatabase&>> write(F fn) {
        using R = std::invoke_result_t<F&, ServerDatabase&>;
        co_return co_await _run<R>(true, std::move(fn));
    }

    template <typename F>
    awaitable<std::invoke_result_t<F&, ServerDatabase&>> read(F fn) {
        using R = std::invoke_result_t<F&, ServerDatabase&>;
        co_return co_await _run<R>(false, std::move(fn));
    }

private:
    template <typename R, typename F>
    awaitable<R> _run(bool writer, F fn);

    ServerDatabase& _writer;
};

template <typename R, typename F>
awaitable<R> AsyncDatabase::_run(bool /*writer*/, F fn) {
    if constexpr (std::is_void_v<R>) {
        fn(_writer);
        co_return;
    } else {
        co_return fn(_writer);
    }
}

}  // namespace quillaby::db
