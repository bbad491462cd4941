// The writer library against a hostile node, a careless host and hostile texts: nested and endless
// replies, calls from two threads and a second set of settings, engine texts with control
// characters, and passwords that try to slip past the masking.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "es_endpoint_fixture.h"
#include "fake_clock.h"
#include "test_support.h"
#include "audit.h"
#include "writer_calls.h"
#include "writer_files.h"

using testing_es::Endpoint;
using namespace writercalls;

namespace {

std::string TempDir() { return testsupport::TempDir("writer_hardening"); }

}  // namespace

// A node (or anything between us and it) that answers with 300,000 nested brackets must not take the
// process down: not at the version probe, not as a bulk reply.
TEST(HostileNode, DeeplyNestedRepliesAreUnreadableNotACrash) {
  Endpoint es;
  ASSERT_TRUE(es.ok());
  const std::string dir = TempDir();
  es.Fault(R"({"nested_reply":300000})");
  Status s = Init(es.url(), 1, "idx", 10, dir);
  EXPECT_EQ(1, s.r0);
  EXPECT_NE(std::string::npos, s.text.find("reports no version.number")) << s.text;

  es.Fault(R"({"reset":true})");
  s = Init(es.url() + "?retry_deadline_ms=0", 1, "idx", 10, dir);
  ASSERT_EQ(0, s.r0) << s.text;
  es.Fault(R"({"nested_reply":300000})");
  ASSERT_EQ(0, Write(Doc(1)).r0);
  Status c = Commit();
  EXPECT_EQ(1, c.r0);
  EXPECT_NE(std::string::npos, c.text.find("the bulk reply cannot be parsed")) << c.text;
  EXPECT_LT(c.text.size(), 600u);
}

// A node that streams far more than any reply holds: the request fails with a clear text once the
// limit is passed, instead of the body growing without bound.
TEST(HostileNode, EndlessRepliesAreCutAtTheLimit) {
  Endpoint es;
  ASSERT_TRUE(es.ok());
  const std::string dir = TempDir();
  es.Fault(R"({"huge_reply_mb":8})");
  Status s = Init(es.url(), 1, "idx", 10, dir);
  EXPECT_EQ(1, s.r0);
  EXPECT_NE(std::string::npos, s.text.find("the reply is larger than 1048576 bytes")) << s.text;

  es.Fault(R"({"reset":true})");
  ASSERT_EQ(0, Init(es.url() + "?retry_deadline_ms=0", 1, "idx", 10, dir).r0);
  es.Fault(R"({"huge_reply_mb":100})");
  ASSERT_EQ(0, Write(Doc(1)).r0);
  Status c = Commit();
  EXPECT_EQ(1, c.r0);
  EXPECT_NE(std::string::npos, c.text.find("the reply is larger than 67108864 bytes")) << c.text;
}

// Texts copied from the engine cannot forge log lines or drive a terminal.
TEST(HostileNode, ControlCharactersInEngineTextsAreEscaped) {
  Endpoint es;
  ASSERT_TRUE(es.ok());
  const std::string dir = TempDir();
  ASSERT_EQ(0, Init(es.url(), 1, "idx", 10, dir).r0);
  // The node refuses the request with a reason holding a line break and an escape code.
  es.Fault(R"({"fail_next":1,"fail_status":400,"fail_reason":"x\n[2024-01-01][INFO] forged\u001b[31m"})");
  ASSERT_EQ(0, Write(Doc(1)).r0);
  Status c = Commit();
  ASSERT_EQ(1, c.r0);
  for (char ch : c.text) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20) << c.text;
  EXPECT_NE(std::string::npos, c.text.find("x\\n[2024-01-01][INFO] forged\\x1b[31m")) << c.text;
  const std::string log = testsupport::WaitForText(dir, "forged");
  EXPECT_EQ(std::string::npos, log.find("\n[2024-01-01][INFO] forged")) << log;
  EXPECT_EQ(std::string::npos, log.find('\x1b'));
}

// Calls from several host threads are serialised: no race, nothing lost, everything in its index.
TEST(OneWriterPerProcess, CallsFromTwoThreadsAreSerialised) {
  Endpoint es;
  ASSERT_TRUE(es.ok());
  const std::string dir = TempDir();
  ASSERT_EQ(0, Init(es.url(), 1, "shared", 50, dir).r0);
  std::atomic<int> failures(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t, &failures]() {
      for (int i = 0; i < 500; ++i) {
        if (Write(Doc(t * 1000 + i)).r0 != 0) ++failures;
        if (i % 100 == 99 && Commit().r0 != 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, Commit().r0);
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(1000, es.Count("shared"));
}

// A second set of settings never takes the documents of the first: refused while they are pending,
// allowed (and logged) once the writer is idle; the same settings change nothing.
TEST(OneWriterPerProcess, OtherSettingsWaitForTheCommit) {
  Endpoint es;
  ASSERT_TRUE(es.ok());
  const std::string dir = TempDir();
  ASSERT_EQ(0, Init(es.url(), 1, "first", 100, dir).r0);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(0, Write(Doc(i)).r0);
  Status again = Init(es.url(), 1, "first", 100, dir);
  EXPECT_EQ(0, again.r0) << again.text;
  Status other = Init(es.url(), 1, "second", 100, dir);
  EXPECT_EQ(1, other.r0);
  EXPECT_NE(std::string::npos, other.text.find("10 documents for index first are not committed")) << other.text;
  Status bad = Init("nope", 1, "third", 100, dir);
  EXPECT_EQ(1, bad.r0);  // bad arguments leave the running writer alone
  ASSERT_EQ(0, Commit().r0);
  EXPECT_EQ(10, es.Count("first"));

  other = Init(es.url(), 1, "second", 100, dir);
  ASSERT_EQ(0, other.r0) << other.text;
  ASSERT_EQ(0, Write(Doc(99)).r0);
  ASSERT_EQ(0, Commit().r0);
  EXPECT_EQ(10, es.Count("first"));
  EXPECT_EQ(1, es.Count("second"));
  const std::string log = testsupport::WaitForText(dir, "on an idle writer");
  EXPECT_NE(std::string::npos, log.find("initialize with other settings on an idle writer: index first")) << log;
  EXPECT_NE(std::string::npos, log.find("initialize again with the same settings"));
}

// No part of a password or API key reaches a returned text or the writer's log, whatever characters
// the password holds and however a split at ',' or '?' cuts it.
TEST(HostileUrls, NoPartOfAPasswordInTextsOrLog) {
  const std::string dir = TempDir();
  const std::vector<std::string> urls = {
      "http://elastic:SEKRIT/PASSWD@127.0.0.1:1",    "http://elastic:SEKRIT PASSWD@127.0.0.1:1",
      "http://elastic:SEKRIT\"PASSWD@127.0.0.1:1",   "http://elastic:SEKRIT,PASSWD@127.0.0.1:1",
      "http://elastic:SEKRIT?PASSWD@127.0.0.1:1",    "http://elastic:SEKRIT#PASSWD@127.0.0.1:1",
      "http://elastic:SEKRIT@PASSWD@127.0.0.1:1",    "http://elastic:SEKRIT,PASSWD@h:x",
      "http://elastic:SEKRIT?PASSWD=1@h",            "ftp://elastic:SEKRIT/PASSWD@h",
      "http://127.0.0.1:1?api_key=SEKRITPASSWD",     "http://h:1?api_key=SEKRITPASSWD&nope=1",
      "http://a:1,http://elastic:SEKRIT,PASSWD@b:1", "http://elastic:SEKRIT:PASSWD@127.0.0.1:1",
      "http://elastic:2024/SEKRITPASSWD@127.0.0.1:1",
  };
  for (const std::string& url : urls) {
    Status s = Init(url + (url.find('?') == std::string::npos ? "?connect_timeout_ms=200" : ""), 1, "idx", 10, dir);
    EXPECT_EQ(1, s.r0) << url;
    EXPECT_EQ(std::string::npos, s.text.find("SEKRIT")) << url << " -> " << s.text;
    EXPECT_EQ(std::string::npos, s.text.find("PASSWD")) << url << " -> " << s.text;
  }
  const std::string log = testsupport::ReadDir(dir);
  EXPECT_EQ(std::string::npos, log.find("SEKRIT")) << log;
  EXPECT_EQ(std::string::npos, log.find("PASSWD")) << log;
}

// A raw line break between tokens is white space: it becomes a space, so tokens are never merged
// and the engine judges the document as written. Inside a string it makes the document invalid:
// refused under on_malformed=fail, set aside under deadletter, never repaired.
TEST(DocumentsInTransit, LineBreaksAreNeverDeleted) {
  Endpoint es;
  ASSERT_TRUE(es.ok());
  const std::string dir = TempDir();
  ASSERT_EQ(0, Init(es.url(), 1, "idx", 10, dir).r0);
  for (const char* doc : {"{\"n\":1\n2}", "{\"t\":tr\r\nue}"}) {
    ASSERT_EQ(0, Write(doc).r0);
    Status c = Commit();
    EXPECT_EQ(1, c.r0) << doc << " was indexed as another document";
    EXPECT_NE(std::string::npos, c.text.find("document_parsing_exception")) << c.text;
  }
  EXPECT_EQ(0, es.Count("idx"));

  ASSERT_EQ(0, Write(Doc(1)).r0);
  Status w = Write("{\"s\":\"a\nb\"}");
  EXPECT_EQ(1, w.r0);
  EXPECT_NE(std::string::npos, w.text.find("document 2 of this commit has a raw line break inside a string")) << w.text;
  EXPECT_EQ(0, Commit().r0);
  EXPECT_EQ(0, es.Count("idx"));  // the failure dropped the period's documents: the host re-sends them

  ASSERT_EQ(0, Init(es.url() + "?on_malformed=deadletter", 1, "idx", 10, dir).r0);
  ASSERT_EQ(0, Write(Doc(1)).r0);
  ASSERT_EQ(0, Write("{\"s\":\"a\\\nb\"}").r0);  // an escaped raw line break is no better
  ASSERT_EQ(0, Write(Doc(3)).r0);
  ASSERT_EQ(0, Commit().r0);
  EXPECT_EQ(2, es.Count("idx"));
  const std::string dead = testsupport::WaitForText(dir, "raw_line_break_in_string");
  EXPECT_NE(std::string::npos, dead.find("raw_line_break_in_string")) << dead;
}

// The writer's own log removed while in use: reported once on standard error, opened again once its
// second of back-off has passed, and the first line after it counts what was lost.
TEST(WriterLog, RemovedLogIsReportedAndRecovered) {
  testsupport::FakeClock clock;
  eswriter::WriterLog log(clock);
  const std::string dir = TempDir();
  log.Open(dir, "cdc_es_write");
  log.Line("INFO", "first");
  testing::internal::CaptureStderr();
  ASSERT_EQ(0, system(("rm -rf " + dir).c_str()));
  clock.Advance(std::chrono::seconds(1));  // past the once-a-second look at the file
  for (int i = 0; i < 3; ++i) log.Line("INFO", "lost %d", i);
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  log.Line("INFO", "lost while backing off");
  clock.Advance(std::chrono::seconds(1));
  log.Line("INFO", "back");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("was removed while in use")) << err;
  EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << "reported once: " << err;
  const std::string text = testsupport::ReadDir(dir);
  EXPECT_NE(std::string::npos, text.find("4 lines of this log were lost while it could not be written")) << text;
  EXPECT_NE(std::string::npos, text.find("] back\n")) << text;
  EXPECT_EQ(std::string::npos, text.find("] lost ")) << text;
}

// A bulk size beyond reason is clamped, and the writer's log says so; none at all is refused in words.
TEST(WriterNumbers, BulkNumIsClampedOrRefusedWithAClearText) {
  Endpoint es;
  ASSERT_TRUE(es.ok());
  const std::string dir = TempDir();
  ASSERT_EQ(0, Init(es.url(), 1, "idx", 1000000000, dir).r0);
  const std::string log = testsupport::WaitForText(dir, "bulk_num 1000000000");
  EXPECT_NE(std::string::npos, log.find("bulk_num 1000000000 is more than 100000 documents per bulk; using 100000")) << log;
  EXPECT_NE(std::string::npos, log.find("bulk_num 100000,")) << log;
  Status s = Init(es.url(), 1, "other", 0, dir);
  EXPECT_EQ(1, s.r0);
  EXPECT_NE(std::string::npos, s.text.find("es_bulknum must be a whole number of documents per bulk")) << s.text;
}

// Items rejected for now wait in the retry pool while later bulks go out: with one bulk in flight, a
// document rejected in the first bulk is stored after the documents of the bulks behind it, and
// every document exactly once.
TEST(PartialRejection, LaterBulksGoOutWhileRejectedItemsWait) {
  Endpoint es;
  ASSERT_TRUE(es.ok());
  const std::string dir = TempDir();
  ASSERT_EQ(0, Init(es.url() + "?inflight=1&backoff_ms=2000", 1, "idx", 10, dir).r0);
  es.Fault(R"({"reject_items":1})");
  for (int i = 0; i < 30; ++i) ASSERT_EQ(0, Write(Doc(i)).r0);
  Status c = Commit();
  ASSERT_EQ(0, c.r0) << c.text;
  const std::vector<std::string> raw = es.Raw("idx");
  ASSERT_EQ(30u, raw.size());
  EXPECT_EQ(Doc(0), raw.back()) << "the rejected document went out after the later bulks";
  EXPECT_EQ(Doc(1), raw.front());
  const std::string log = testsupport::WaitForText(dir, "commit: 30 documents");
  EXPECT_NE(std::string::npos, log.find("1 documents rejected for now (429), retrying them in the next round")) << log;
}

// A batch that takes longer than the retry deadline to send still retries its rejected documents:
// a due retry round goes before the next new bulk, and each document's deadline counts from its own
// first rejection, not from the first rejection of the batch.
TEST(PartialRejection, RetryRoundsGoOutWhileALongBatchIsSent) {
  Endpoint es;
  ASSERT_TRUE(es.ok());
  const std::string dir = TempDir();
  ASSERT_EQ(0, Init(es.url() + "?inflight=1&retry_deadline_ms=400&backoff_ms=20", 1, "idx", 10, dir).r0);
  es.Fault(R"({"reject_items":1,"delay_next":60,"delay_ms":25})");  // about 1.5 s of sending
  std::vector<std::string> docs;
  for (int i = 0; i < 400; ++i) {
    docs.push_back(Doc(i));
    ASSERT_EQ(0, Write(docs.back()).r0) << i;
    if (i == 200) es.Fault(R"({"reject_items":1})");  // another first rejection, late in the batch
  }
  Status c = Commit();
  ASSERT_EQ(0, c.r0) << c.text;
  std::vector<std::string> raw = es.Raw("idx");
  std::sort(raw.begin(), raw.end());
  std::sort(docs.begin(), docs.end());
  EXPECT_EQ(docs, raw);
}

namespace {

// Today's and tomorrow's paths of the writer's dead-letter file (or, with "", its log) in dir: a test
// may run across midnight.
std::vector<std::string> DeadLetterPaths(const std::string& dir, const std::string& kind = "deadletter.") {
  std::vector<std::string> paths;
  for (time_t t : {time(nullptr), time(nullptr) + 86400}) {
    char day[16];
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(day, sizeof(day), "%Y-%m-%d", &tm);
    paths.push_back(dir + "/cdc_es_write." + kind + day + (kind.empty() ? ".log" : ".ndjson"));
  }
  return paths;
}

}  // namespace

// A document counts as set aside only once its record is written: when the dead-letter file cannot
// take it (a link planted at its path, which is never followed; something else at its path), the
// write or the commit fails, as for any document that is refused, and the host sends the batch again.
TEST(DeadLetters, ADocumentIsSetAsideOnlyOnceItsRecordIsWritten) {
  Endpoint es;
  ASSERT_TRUE(es.ok());
  struct Case {
    const char* what;
    const char* why;
  } cases[] = {
      {"link", "it is a symbolic link, which is never followed"},
      {"directory", "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = TempDir();
    const std::string victim = dir + "/victim";
    testsupport::WriteFile(victim, "keep\n");
    for (const std::string& path : DeadLetterPaths(dir)) {
      ASSERT_EQ(0, std::string(c.what) == "link" ? symlink(victim.c_str(), path.c_str()) : mkdir(path.c_str(), 0700));
    }
    if (std::string(c.what) == "link") {  // nor is a link at the writer's log followed
      for (const std::string& path : DeadLetterPaths(dir, "")) ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));
    }
    ASSERT_EQ(0, Init(es.url() + "?on_malformed=deadletter", 1, c.what, 10, dir).r0);
    ASSERT_EQ(0, Write(Doc(1)).r0);
    Status w = Write(" ");  // set aside by the writer itself
    EXPECT_EQ(1, w.r0);
    EXPECT_NE(std::string::npos, w.text.find("an empty document was refused; it cannot be set aside: cannot open the "
                                             "dead-letter file")) << w.text;
    EXPECT_NE(std::string::npos, w.text.find(c.why)) << w.text;
    ASSERT_EQ(0, Commit().r0);
    EXPECT_EQ(0, es.Count(c.what)) << "the failed period is dropped, to be sent again";

    ASSERT_EQ(0, Write(Doc(2)).r0);
    ASSERT_EQ(0, Write("[1,2]").r0);  // refused by the engine
    Status cm = Commit();
    EXPECT_EQ(1, cm.r0);
    EXPECT_NE(std::string::npos, cm.text.find("1 of 2 documents refused")) << cm.text;
    EXPECT_NE(std::string::npos, cm.text.find(c.why)) << cm.text;
    EXPECT_EQ("keep\n", testsupport::ReadFile(victim));
  }
}

// A full disk never leaves part of a record: the record that does not fit is undone, the write fails,
// and the records before and after it are whole lines. The file holds customer rows: mode 0600.
TEST(DeadLetters, ARecordIsWrittenWholeOrNotAtAll) {
  Endpoint es;
  ASSERT_TRUE(es.ok());
  const std::string dir = TempDir();
  const std::string path = DeadLetterPaths(dir)[0];
  ASSERT_EQ(0, Init(es.url() + "?on_malformed=deadletter", 1, "idx", 10, dir).r0);
  ASSERT_EQ(0, Write(" ").r0);
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // What a process killed in the middle of a record leaves: cut off, never glued to the next record.
  FILE* killed = fopen(path.c_str(), "a");
  ASSERT_NE(nullptr, killed);
  fputs("{\"time\":\"torn", killed);
  fclose(killed);

  // A file-size limit just above the file stands in for a full disk (the write stops part way).
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit old_limit, limit;
  getrlimit(RLIMIT_FSIZE, &old_limit);
  limit = old_limit;
  limit.rlim_cur = static_cast<rlim_t>(st.st_size) + 200;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
  Status w = Write("{\"s\":\"" + std::string(2000, 'x') + "\n\"}");
  setrlimit(RLIMIT_FSIZE, &old_limit);
  EXPECT_EQ(1, w.r0);
  EXPECT_NE(std::string::npos, w.text.find("it cannot be set aside: cannot write a dead-letter record")) << w.text;
  ASSERT_EQ(0, Write("  ").r0);
  ASSERT_EQ(0, Commit().r0);
  const std::string file = testsupport::ReadFile(path);
  ASSERT_EQ(2, std::count(file.begin(), file.end(), '\n')) << file;
  EXPECT_EQ(std::string::npos, file.find("xxxx")) << "a part of the record that did not fit is left";
  EXPECT_EQ(std::string::npos, file.find("torn")) << file;
  EXPECT_EQ('\n', file.back());
}

// Processes that share a log directory share its dead-letter file: their records never interleave,
// however large.
TEST(DeadLetters, RecordsOfProcessesSharingTheFileNeverInterleave) {
  const std::string dir = TempDir();
  const int kRecords = 120;
  auto doc = [](int p, int i) { return "P" + std::to_string(p) + "-" + std::to_string(i) + std::string(100000, 'a' + p); };
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      eswriter::DeadLetterFile file;
      file.Open(dir, "cdc_es_write");
      for (int i = 0; i < kRecords; ++i) {
        const std::string d = doc(p, i);
        if (!file.Append(eswriter::DeadLetterRecord("idx", 400, "t", "r", d.data(), d.size())).ok()) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::istringstream in(testsupport::ReadFile(DeadLetterPaths(dir)[0]));
  std::string line;
  std::vector<int> seen(2, 0);
  while (std::getline(in, line)) {
    rapidjson::Document d;
    d.Parse(line.data(), line.size());
    ASSERT_FALSE(d.HasParseError()) << line.substr(0, 200);
    const std::string got = d["document"].GetString();
    const int p = got[1] - '0';
    ASSERT_TRUE(p == 0 || p == 1) << got.substr(0, 20);
    EXPECT_EQ(doc(p, seen[p]++), got);
  }
  EXPECT_EQ((std::vector<int>{kRecords, kRecords}), seen);
}

// The samples waiting for their read-back hold at most the audit's 64 MiB: beyond, a sample is
// dropped and counted, never kept.
TEST(DeliveryAudit, WaitingSamplesAreBoundedAndDropsCounted) {
  eswriter::WriterLog log(eswriter::RealClock());
  eswriter::Metrics metrics;
  eswriter::Audit audit(metrics, log, eswriter::RealClock());
  eswriter::Config config;
  ASSERT_TRUE(eswriter::ParseEsUrl("http://127.0.0.1:1?audit_rate=1&audit_delay_ms=3600000", &config).ok());
  audit.Start(config);
  const std::string id(1 << 20, 'i');  // a 1 MiB id: 64 of them fill the audit
  for (int i = 0; i < 100; ++i) audit.Offer("idx", id, "{}", 2);
  EXPECT_EQ(100 - 63, metrics.audit_dropped.load());
  EXPECT_EQ(0u, metrics.audit_checked.load()) << "nothing is due for an hour";
  audit.Stop();
}
