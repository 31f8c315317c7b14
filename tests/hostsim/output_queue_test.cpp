// quorvantis-host's output: written in order by its own thread (the program's own lines wait for room in a
// short queue), and when nobody reads it the module's lines are dropped and counted instead of blocking.
#include "output_queue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string ReadAll(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

TEST(OutputQueue, WritesEverythingInOrder) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE* stream = ::fdopen(fds[1], "w");
    {
        COutputQueue queue(8);
        for (int k = 0; k < 100; ++k) {
            queue.Put(stream, "line " + std::to_string(k) + "\n", false);
        }
        EXPECT_TRUE(queue.Finish(5s));
        EXPECT_EQ(queue.Dropped(), 0u);
    }
    std::fclose(stream);
    std::string expected;
    for (int k = 0; k < 100; ++k) {
        expected += "line " + std::to_string(k) + "\n";
    }
    EXPECT_EQ(ReadAll(fds[0]), expected);
    ::close(fds[0]);
}

TEST(OutputQueue, AnUnreadOutputDropsAndCountsInsteadOfBlocking) {
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE* stream = ::fdopen(fds[1], "w");
    const std::string line(1000, 'x');
    {
        COutputQueue queue(16);
        // Far more than the pipe holds, at a pace the writer keeps up with until the pipe is full: then the
        // writer blocks on it, and the callers still do not.
        auto slowest = Clock::duration::zero();
        for (int k = 0; k < 400; ++k) {
            const auto start = Clock::now();
            queue.Put(stream, line + "\n", true);
            slowest = std::max(slowest, Clock::now() - start);
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_LT(slowest, 200ms);
        EXPECT_GT(queue.Dropped(), 100u);
        EXPECT_FALSE(queue.Finish(100ms));
        ::close(fds[0]);  // the writer's writes now fail, and it ends
    }
    std::fclose(stream);
}

}  // namespace
