// The engine lock's guards against misuse. Death tests: kept out of the thread-sanitizer run.

#include "core/engine_state.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/job_queue.hpp"

namespace tessuro {
namespace {

// Only used inside death-test children, which die holding it.
Engine& make_engine() {
  // Never deleted, since the child process ends inside the test body. The home path is never
  // created; these tests only lock and list.
  return *new Engine(unlocked_data_folder(data_dirs_in_home("/nonexistent")), std::nullopt, nullptr,
                     Library{});
}

class EngineLockDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each death test instead of forking the
  // running process, so the child starts without the parent's threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EngineLockDeathTest, taking_the_lock_twice_on_one_thread_is_fatal) {
  EXPECT_DEATH(
      {
        Engine& engine = make_engine();
        LockedState first = lock_engine(engine);
        LockedState second = lock_engine(engine);
      },
      "engine lock taken twice");
}

TEST_F(EngineLockDeathTest, sending_an_event_under_the_lock_is_fatal) {
  EXPECT_DEATH(
      {
        Engine& engine = make_engine();
        LockedState state = lock_engine(engine);
        engine.send(events::LibraryChanged{});
      },
      "event sent under the lock");
}

TEST_F(EngineLockDeathTest, a_failure_while_locked_makes_every_later_lock_fatal) {
  EXPECT_DEATH(
      {
        Engine& engine = make_engine();
        try {
          LockedState state = lock_engine(engine);
          state->next_id = 99;
          // Thrown while the lock is held, so the LockedState is destroyed during unwinding with
          // next_id half changed; from then on any lock, here the one list_jobs takes, ends the
          // process.
          throw std::runtime_error("half-done change");
        } catch (const std::runtime_error&) {
        }
        (void)list_jobs(engine);
      },
      "after a failure while it was locked");
}

TEST(EngineLock, locking_in_turn_is_fine) {
  Engine engine(unlocked_data_folder(data_dirs_in_home("/nonexistent")), std::nullopt, nullptr,
                Library{});
  { LockedState state = lock_engine(engine); }
  EXPECT_TRUE(list_jobs(engine).empty());
  // A hold that changes nothing leaves the first id at 1.
  EXPECT_EQ(lock_engine(engine)->next_id, 1u);
}

}  // namespace
}  // namespace tessuro
