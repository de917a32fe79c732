// GPU holder records as written and read back, and the kernel lock table reader that
// decides whether a record's process really holds a card.
#include "stdlib/holder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelda::stdlib {
namespace {

TEST(Holder, WritesRecordsWithTheFixedFieldOrder) {
  EXPECT_EQ(jstr("a\"b\\c\n\x01\x1f é"), "\"a\\\"b\\\\c\\u000a\\u0001\\u001f é\"");
  EXPECT_EQ(jstr(""), "\"\"");
  HolderFields h{"train", "box", "2026-01-02T03:04:05Z", "kelda run x.kd", 42, true};
  EXPECT_EQ(holder_record(h),
            "{\"label\":\"train\",\"framework\":\"kelda\",\"pid\":42,\"host\":\"box\","
            "\"started\":\"2026-01-02T03:04:05Z\",\"cmd\":\"kelda run x.kd\","
            "\"preemptible\":true}\n");
  // What is written reads back.
  h.host = "h\"o\\st\t";
  // A host holding a quote, a backslash and a tab must read back byte for byte.
  auto back = read_holder(holder_record(h));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->pid, 42);
  EXPECT_EQ(back->host, h.host);
  EXPECT_TRUE(back->preemptible);
}

TEST(Holder, ReadsAnyBytes) {
  // json_field returns the raw rest of the text after the key's colon and any whitespace, for the
  // first key that matches whole. So a duplicate key yields the first value, and "ab" does not
  // match "a".
  EXPECT_EQ(json_field("{\"a\":1,\"a\":2}", "a"), "1,\"a\":2}");
  EXPECT_EQ(json_field("{\"a\": \t\n 7}", "a"), "7}");
  EXPECT_EQ(json_field("{\"ab\":1}", "a"), std::nullopt);

  struct Case {
    std::string record;
    int64_t pid;  // -1: ignored
    std::string host;
    bool preemptible;
  };
  // 100000 nines cannot fit in int64_t, so this record must be rejected.
  std::string huge = "{\"pid\":" + std::string(100000, '9') + "}";
  std::vector<Case> cases = {
      {"{\"pid\":12,\"host\":\"h\",\"preemptible\":true}", 12, "h", true},
      {"{\"pid\": 12", 12, "", false},  // truncated
      {"{\"pid\":12x,\"host\":null,\"preemptible\":false}", 12, "", false},
      {"{\"pid\":7,\"host\":\"a\\u00e9\\u41\\n\\\"\",\"preemptible\":truex", 7,
       "a\xc3\xa9"
       "An\"",
       true},
      {"{\"pid\":7,\"host\":\"\\ud800\\uzz\\u\"}", 7, "ud800uzzu", false},
      {"{\"pid\":7,\"host\":\"unterminated", 7, "unterminated", false},
      {"{\"pid\":\"12\"}", -1, "", false},
      {"{\"pid\":-5}", -1, "", false},
      {"{\"pid\":9223372036854775808}", -1, "", false},
      {huge, -1, "", false},
      {"not json at all", -1, "", false},
      {"", -1, "", false},
  };
  for (const Case& c : cases) {
    auto h = read_holder(c.record);
    if (c.pid < 0) {
      EXPECT_FALSE(h.has_value()) << c.record.substr(0, 60);
      continue;
    }
    ASSERT_TRUE(h.has_value()) << c.record;
    EXPECT_EQ(h->pid, c.pid) << c.record;
    EXPECT_EQ(h->host, c.host) << c.record;
    EXPECT_EQ(h->preemptible, c.preemptible) << c.record;
  }
}

TEST(Holder, ReadsTheLockTable) {
  // The arrow marks a process that only waits. Devices are written as hex major:minor and inodes
  // in decimal. The last line has no line feed.
  std::string table =
      "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF\n"
      "1: -> FLOCK  ADVISORY  WRITE 999 08:01:5678 0 EOF\n"
      "2: POSIX  ADVISORY  WRITE 555 08:01:5678 0 EOF\n"
      "3: FLOCK  ADVISORY  READ 777 fd:1a:5678 0 EOF\n"
      "4: FLOCK  ADVISORY  WRITE 888 08:01:5678";  // no line feed at the end
  // makedev(8, 1) matches the "08:01" field.
  dev_t dev = makedev(8, 1);
  EXPECT_TRUE(holds_flock(table, 1234, dev, 5678));
  EXPECT_TRUE(holds_flock(table, 888, dev, 5678));
  EXPECT_FALSE(holds_flock(table, 1234, dev, 5679));
  EXPECT_FALSE(holds_flock(table, 1234, makedev(8, 2), 5678));
  EXPECT_FALSE(holds_flock(table, 999, dev, 5678));  // only waits
  EXPECT_FALSE(holds_flock(table, 555, dev, 5678));  // a lock of another kind
  EXPECT_TRUE(holds_flock(table, 777, makedev(0xfd, 0x1a), 5678));
  // Malformed and partial lines are skipped rather than failing the whole read.
  EXPECT_FALSE(holds_flock("garbage\n\n1:\n1: FLOCK\n", 1, dev, 5678));
}

std::string slurp(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The kernel's own table shows this process once it locks a real file, and not before.
TEST(Holder, SeesARealLock) {
  std::string path = (std::filesystem::path(testing::TempDir()) / "holder-lock").string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_FALSE(holds_flock(slurp("/proc/locks"), ::getpid(), st.st_dev, st.st_ino));
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  // A shared lock shows up as READ and still counts as held, by this pid only and not by the
  // parent's.
  EXPECT_TRUE(holds_flock(slurp("/proc/locks"), ::getpid(), st.st_dev, st.st_ino));
  EXPECT_FALSE(holds_flock(slurp("/proc/locks"), ::getppid(), st.st_dev, st.st_ino));
  ::close(fd);
  // Closing the only descriptor releases the flock, so the entry leaves the table.
  EXPECT_FALSE(holds_flock(slurp("/proc/locks"), ::getpid(), st.st_dev, st.st_ino));
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace kelda::stdlib
