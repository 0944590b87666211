// `producer | consumer` with the output streamed: which program a failure
// belongs to, and that nothing waits for ever.
#include "util/process_pipeline.h"

#include <gtest/gtest.h>

#include <string>

namespace util {
namespace {

struct Ran {
  PipelineOutcome outcome;
  std::string out;
};

Ran RunBoth(std::vector<std::string> producer, std::vector<std::string> consumer,
            std::size_t refuse_after = 0, std::chrono::milliseconds limit = {}) {
  Ran ran;
  PipelineRequest request;
  request.producer = std::move(producer);
  request.consumer = std::move(consumer);
  request.capture_producer_stderr = true;
  request.capture_consumer_stderr = true;
  request.time_limit = limit;
  request.sink = [&](std::string_view piece) {
    ran.out.append(piece);
    return refuse_after == 0 || ran.out.size() < refuse_after;
  };
  Result<PipelineOutcome> outcome = RunPipeline(request);
  EXPECT_TRUE(outcome.ok()) << outcome.error().message();
  if (outcome.ok()) ran.outcome = outcome.value();
  return ran;
}

TEST(ProcessPipelineTest, EachProgramsEndIsItsOwn) {
  // Both fine; more than the pipes and buffers hold passes through.
  Ran ran = RunBoth({"sh", "-c", "head -c 5000000 /dev/zero"}, {"wc", "-c"});
  EXPECT_TRUE(ran.outcome.producer.ok() && ran.outcome.consumer.ok());
  EXPECT_EQ(ran.out, "5000000\n");
  EXPECT_EQ(ran.outcome.piped, 5000000u);
  EXPECT_EQ(ran.outcome.delivered, 8u);

  // The producer fails after its output; the consumer still sees all of it.
  ran = RunBoth({"sh", "-c", "printf abc; echo oops >&2; exit 3"}, {"cat"});
  EXPECT_EQ(ran.outcome.producer.message(), "exit status 3");
  EXPECT_TRUE(ran.outcome.consumer.ok());
  EXPECT_EQ(ran.out, "abc");
  EXPECT_EQ(ran.outcome.producer_err, "oops\n");

  // A consumer that stops reading: the producer's broken pipe follows from it.
  ran = RunBoth({"yes"}, {"sh", "-c", "head -c 10 >/dev/null; exit 4"});
  EXPECT_EQ(ran.outcome.consumer.message(), "exit status 4");
  EXPECT_TRUE(ran.outcome.producer_cut_off) << ran.outcome.producer.message();

  // A program that is not there starts nothing.
  ran = RunBoth({"no-such-program-7f3a"}, {"cat"});
  EXPECT_EQ(ran.outcome.producer.message(),
            "exec: \"no-such-program-7f3a\": executable file not found in $PATH");
  ran = RunBoth({"yes"}, {"no-such-program-7f3a"});
  EXPECT_TRUE(ran.outcome.producer.ok());
  EXPECT_FALSE(ran.outcome.consumer.ok());
}

TEST(ProcessPipelineTest, ARefusingSinkOrAHungProgramEndsTheRun) {
  Ran ran = RunBoth({"yes"}, {"cat"}, 1 << 20);
  EXPECT_TRUE(ran.outcome.sink_refused);
  EXPECT_GE(ran.out.size(), std::size_t{1} << 20);

  // Only the program still running at the deadline timed out.
  ran = RunBoth({"sleep", "30"}, {"cat"}, 0, std::chrono::milliseconds(200));
  EXPECT_EQ(ran.outcome.producer.message(), "timed out after 200ms");
  EXPECT_EQ(ran.outcome.consumer.message(), "timed out after 200ms");
  ran = RunBoth({"true"}, {"sh", "-c", "cat; sleep 30"}, 0, std::chrono::milliseconds(200));
  EXPECT_TRUE(ran.outcome.producer.ok());
  EXPECT_EQ(ran.outcome.consumer.message(), "timed out after 200ms");
}

}  // namespace
}  // namespace util
