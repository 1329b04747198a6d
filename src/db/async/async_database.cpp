#include "db/async/async_database.h"

#include <sqlite3.h>

#include <iostream>

#include "db/sqlite.h"

namespace quillaby::db {

void throwClosedDatabase() {
    throw SqliteError(SQLITE_MISUSE, "using the database", "the database is closed");
}

AsyncDatabase::AsyncDatabase(std::string path, std::size_t readers) : _path(std::move(path)) {
    // The writer first: it creates and migrates the file that the readers then share.
    _writer.databases.push_back(std::make_unique<ServerDatabase>(_path));
    _writer.databases.back()->shareListedMeters(_listed);
    _writer.databases.back()->open();
    for (std::size_t i = 0; i < readers; ++i) {
        _readers.databases.push_back(std::make_unique<ServerDatabase>(_path));
        _readers.databases.back()->shareListedMeters(_listed);
        _readers.databases.back()->open();
    }
    _start(_writer, false);
    _start(_readers, true);
}

AsyncDatabase::~AsyncDatabase() {
    try {
        close();
    } catch (...) {
        // A destructor must not throw; close() is the place to see a failing close.
    }
}

void AsyncDatabase::_start(Lane& lane, bool reopening) {
    for (auto& database : lane.databases) {
        ServerDatabase& db = *database;
        lane.threads.emplace_back([this, &lane, &db, reopening] { _loop(lane, db, reopening); });
    }
}

void AsyncDatabase::_loop(Lane& lane, ServerDatabase& database, bool reopening) {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(lane.mutex);
            lane.ready.wait(lock,
                            [&] { return lane.closing || (!lane.jobs.empty() && !lane.paused); });
            if (lane.jobs.empty()) return;  // closing and drained
            job = std::move(lane.jobs.front());
            lane.jobs.pop_front();
            ++lane.running;
        }
        if (reopening && !database.isOpen()) {
            try {
                database.open();
            } catch (const std::exception&) {
                // Not there yet: the job fails on the closed connection, the next one tries
                // again.
            }
        }
        if (const std::int64_t bound = _logBound; database.logBound() != bound) {
            try {
                database.setLogBound(bound);
            } catch (const std::exception&) {
                // Closed or busy: taken at the next open or the next job.
            }
        }
        job(database);
        {
            std::lock_guard lock(lane.mutex);
            --lane.running;
        }
        lane.idle.notify_all();
    }
}

void AsyncDatabase::closeReaders() {
    std::unique_lock lock(_readers.mutex);
    _readers.paused = true;
    _readers.idle.wait(lock, [&] { return _readers.running == 0; });
    for (auto& database : _readers.databases) {
        try {
            database->close();
        } catch (const std::exception&) {
            // The file is being left behind; its close failing changes nothing for it.
        }
    }
}

void AsyncDatabase::resumeReaders() {
    {
        std::lock_guard lock(_readers.mutex);
        _readers.paused = false;
    }
    _readers.ready.notify_all();
}

bool AsyncDatabase::_submit(Lane& lane, Job job) {
    {
        std::lock_guard lock(lane.mutex);
        if (lane.closing) return false;
        lane.jobs.push_back(std::move(job));
    }
    lane.ready.notify_one();
    return true;
}

void AsyncDatabase::_stop(Lane& lane) {
    {
        std::lock_guard lock(lane.mutex);
        lane.closing = true;
    }
    lane.ready.notify_all();
    for (auto& thread : lane.threads) {
        if (thread.joinable()) thread.join();
    }
    lane.threads.clear();
}

void AsyncDatabase::close() {
    _stop(_readers);
    _stop(_writer);
    std::exception_ptr first;
    for (Lane* lane : {&_readers, &_writer}) {
        for (auto& database : lane->databases) {
            try {
                database->close();
            } catch (...) {
                if (!first) first = std::current_exception();
            }
        }
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace quillaby::db
