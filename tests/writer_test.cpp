// The writer library against the local test endpoint: delivery, grouping, retries, splitting,
// permanent errors, resets, argument checks and version checks.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "es_endpoint_fixture.h"
#include "fake_clock.h"
#include "libes_writer.h"
#include "writer_calls.h"
#include "metrics.h"
#include "writer.h"
#include "test_support.h"

using testing_es::Endpoint;

namespace {

std::string TempDir() { return testsupport::TempDir("writer_test"); }

using writercalls::Commit;
using writercalls::Doc;
using writercalls::Init;
using writercalls::Status;
using writercalls::Write;

std::string ReadAll(const std::string& dir) { return testsupport::ReadDir(dir); }

class WriterTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(es_.ok()) << "the test endpoint did not start";
    dir_ = TempDir();
  }
  void InitOk(const std::string& options = "", int bulk_num = 100) {
    Status s = Init(es_.url() + options, 1, "idx", bulk_num, dir_);
    ASSERT_EQ(0, s.r0) << s.text;
  }
  Endpoint es_;
  std::string dir_;
};

}  // namespace

TEST_F(WriterTest, DocumentsArriveExactlyAsGivenAndInOrder) {
  InitOk("?inflight=1", 37);
  std::vector<std::string> docs;
  for (int i = 0; i < 500; ++i) docs.push_back(Doc(i, i % 50) );
  docs.push_back("{\"utf8\":\"h\xc3\xa9llo \xe2\x82\xac\",\"esc\":\"a\\\"b\\\\c\\n\",\"arr\":[1,2.5,null,true]}");
  for (const std::string& d : docs) ASSERT_EQ(0, Write(d).r0);
  Status c = Commit();
  ASSERT_EQ(0, c.r0) << c.text;
  EXPECT_EQ(docs, es_.Raw("idx"));
  EXPECT_EQ(14, es_.Stat("bulk_requests"));  // ceil(501 / 37)
}

TEST_F(WriterTest, ByteCapClosesABulkEarly) {
  InitOk("?bulk_bytes=4096&inflight=1", 1000);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(0, Write(Doc(i, 950)).r0);
  ASSERT_EQ(0, Commit().r0);
  EXPECT_EQ(40, es_.Count("idx"));
  EXPECT_EQ(10, es_.Stat("bulk_requests"));  // about 1 KB a document: four per 4 KB bulk
}

TEST_F(WriterTest, CommitWithoutDocumentsSendsNothing) {
  InitOk();
  Status c = Commit();
  EXPECT_EQ(0, c.r0) << c.text;
  EXPECT_EQ(0, es_.Stat("bulk_requests"));
}

TEST_F(WriterTest, TransientFailuresAreRetriedWithNothingLost) {
  InitOk("?backoff_ms=5&inflight=2", 20);
  es_.Fault(R"({"fail_next":3,"fail_status":503})");
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, Write(Doc(i)).r0);
  es_.Fault(R"({"drop_next":2,"reject_items":7})");
  for (int i = 100; i < 200; ++i) ASSERT_EQ(0, Write(Doc(i)).r0);
  Status c = Commit();
  ASSERT_EQ(0, c.r0) << c.text;
  std::set<std::string> got;
  for (const std::string& d : es_.Raw("idx")) got.insert(d);
  EXPECT_EQ(200u, got.size());
  EXPECT_EQ(200, es_.Count("idx"));  // item retries resend only the rejected items
  EXPECT_EQ(3, es_.Stat("fail"));
  EXPECT_EQ(2, es_.Stat("drop"));
  EXPECT_EQ(7, es_.Stat("item_429"));
  std::string log = ReadAll(dir_);
  EXPECT_NE(std::string::npos, log.find("retrying"));
  EXPECT_NE(std::string::npos, log.find("commit: 200 documents"));
}

TEST_F(WriterTest, TooLargeRequestsAreSplit) {
  InitOk("?inflight=1", 100);
  es_.Fault(R"({"max_body_bytes":5000})");
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, Write(Doc(i, 80)).r0);
  Status c = Commit();
  ASSERT_EQ(0, c.r0) << c.text;
  EXPECT_EQ(100, es_.Count("idx"));
  std::vector<std::string> raw = es_.Raw("idx");
  for (int i = 0; i < 100; ++i) EXPECT_EQ(Doc(i, 80), raw[i]);  // order kept across the halves

  ASSERT_EQ(0, Write(Doc(1000, 6000)).r0);
  c = Commit();
  EXPECT_EQ(1, c.r0);
  EXPECT_NE(std::string::npos, c.text.find("larger than node")) << c.text;

  // Too large even alone is a permanent error of that one document: under on_malformed=deadletter it
  // is set aside and the documents around it arrive.
  InitOk("?inflight=1&on_malformed=deadletter", 100);
  for (int i : {1001, 1002}) ASSERT_EQ(0, Write(Doc(i, 80)).r0);
  ASSERT_EQ(0, Write(Doc(1003, 6000)).r0);
  ASSERT_EQ(0, Write(Doc(1004, 80)).r0);
  c = Commit();
  ASSERT_EQ(0, c.r0) << c.text;
  raw = es_.Raw("idx", 100);
  EXPECT_EQ((std::vector<std::string>{Doc(1001, 80), Doc(1002, 80), Doc(1004, 80)}), raw);
  const std::string dead = testsupport::WaitForText(dir_, "document_too_large");
  EXPECT_NE(std::string::npos, dead.find("\"status\":413,\"error_type\":\"document_too_large\"")) << dead;
}

TEST_F(WriterTest, MalformedDocumentFailsTheCommitWithItsReason) {
  InitOk();
  ASSERT_EQ(0, Write(Doc(1)).r0);
  ASSERT_EQ(0, Write("{not json").r0);
  ASSERT_EQ(0, Write(Doc(2)).r0);
  Status c = Commit();
  EXPECT_EQ(1, c.r0);
  EXPECT_NE(std::string::npos, c.text.find("1 of 3 documents refused")) << c.text;
  EXPECT_NE(std::string::npos, c.text.find("status 400 document_parsing_exception: failed to parse")) << c.text;

  // The pending state was reset: the host's re-send of a good batch goes through.
  ASSERT_EQ(0, Write(Doc(3)).r0);
  c = Commit();
  EXPECT_EQ(0, c.r0) << c.text;
}

TEST_F(WriterTest, DeadLetterModeSetsMalformedDocumentsAside) {
  InitOk("?on_malformed=deadletter");
  ASSERT_EQ(0, Write(Doc(1)).r0);
  ASSERT_EQ(0, Write("[1,2]").r0);
  ASSERT_EQ(0, Write(" ").r0);
  Status c = Commit();
  ASSERT_EQ(0, c.r0) << c.text;
  EXPECT_EQ(1, es_.Count("idx"));
  std::string all = ReadAll(dir_);
  EXPECT_NE(std::string::npos, all.find("\"document\":\"[1,2]\""));
  EXPECT_NE(std::string::npos, all.find("\"error_type\":\"document_parsing_exception\""));
  EXPECT_NE(std::string::npos, all.find("\"error_type\":\"empty_document\""));
}

TEST_F(WriterTest, RawLineBreaksNeverReachTheBody) {
  InitOk();
  ASSERT_EQ(0, Write("{\"a\":\n 1,\r\n\"b\":2}").r0);
  ASSERT_EQ(0, Commit().r0);
  EXPECT_EQ((std::vector<std::string>{"{\"a\":  1,  \"b\":2}"}), es_.Raw("idx"));  // white space stays white space
  // A document that tries to smuggle an action line for another index stays one (invalid) line.
  ASSERT_EQ(0, Write("{}\n{\"index\":{\"_index\":\"other\"}}\n{\"x\":1}").r0);
  Status c = Commit();
  EXPECT_EQ(1, c.r0);
  EXPECT_EQ(0, es_.Count("other"));
}

// The deadline is on the writer's clock: three minutes of 503 answers and back-off pass in no time, the
// back-off grows to its largest wait, and the commit then fails with the last error.
TEST_F(WriterTest, RetryDeadlineEndsTheCommit) {
  testsupport::FakeClock clock;
  eswriter::Writer w(clock);
  ASSERT_TRUE(w.Init(es_.url() + "?inflight=1", true, "idx", 100, dir_, "cdc_es_write").ok());
  es_.Fault(R"({"fail_next":100000,"fail_status":503})");
  ASSERT_TRUE(w.Write(Doc(1).data(), static_cast<int>(Doc(1).size()), ES_WRITER_DOC_INDEX).ok());
  const auto t0 = clock.Now();
  eswriter::Status c = w.Commit();
  EXPECT_FALSE(c.ok());
  EXPECT_NE(std::string::npos, c.text().find("gave up after the retry deadline of 180000 ms")) << c.text();
  EXPECT_NE(std::string::npos, c.text().find("HTTP 503")) << c.text();
  EXPECT_GE(clock.Now() - t0, std::chrono::seconds(180));
  // 100 ms doubling, with jitter, to 10 s: about 25 attempts in three minutes, never one per millisecond.
  EXPECT_GT(es_.Stat("bulk_requests"), 15);
  EXPECT_LT(es_.Stat("bulk_requests"), 60);
}

TEST_F(WriterTest, FailedBulkIsReportedByTheNextWrite) {
  InitOk("?inflight=1", 1);
  es_.Fault(R"({"fail_next":1,"fail_status":400})");
  ASSERT_EQ(0, Write(Doc(1)).r0);  // sent in the background, refused for good
  Status w{0, ""};
  for (int i = 0; i < 200 && w.r0 == 0; ++i) {
    usleep(5000);
    w = Write(Doc(2));
  }
  EXPECT_EQ(1, w.r0);
  EXPECT_NE(std::string::npos, w.text.find("HTTP 400")) << w.text;
  ASSERT_EQ(0, Write(Doc(3)).r0);  // a clean start
  EXPECT_EQ(0, Commit().r0);
}

TEST_F(WriterTest, OtherDocumentTypesAreRefused) {
  InitOk();
  Status w = Write(Doc(1), 2);
  EXPECT_EQ(1, w.r0);
  EXPECT_EQ("document type 2 is not supported (1: index a new document)", w.text);
}

TEST_F(WriterTest, GzipRequests) {
  InitOk("?gzip=1");
  for (int i = 0; i < 50; ++i) ASSERT_EQ(0, Write(Doc(i, 100)).r0);
  ASSERT_EQ(0, Commit().r0);
  EXPECT_EQ(50, es_.Count("idx"));
}

TEST(WriterArguments, BadArgumentsAreRefusedWithClearTexts) {
  std::string dir = TempDir();
  struct Case {
    std::string url;
    std::string index;
    int bulk;
    std::string text;
  } cases[] = {
      {"", "idx", 10, "es_url is empty"},
      {"localhost:9200", "idx", 10, "has no scheme"},
      {"ftp://h:21", "idx", 10, "expected http or https"},
      {"http://", "idx", 10, "has no host"},
      {"http://h:99999", "idx", 10, "invalid port"},
      {"http://h:9200,", "idx", 10, "empty node"},
      {"http://h:9200?nope=1", "idx", 10, "unknown option \"nope\""},
      {"http://h:9200?inflight=0", "idx", 10, "inflight=0"},
      {"http://h:9200", "", 10, "es_index is empty"},
      {"http://h:9200", "Idx", 10, "must be lowercase"},
      {"http://h:9200", "_idx", 10, "must not start with"},
      {"http://h:9200", "a b", 10, "refuses"},
      {"http://h:9200", "a*b", 10, "refuses"},
      {"http://h:9200", "idx", 0, "bulk_num 0 must be greater than 0"},
      {"http://h:9200", "idx", -5, "bulk_num -5 must be greater than 0"},
  };
  for (const Case& c : cases) {
    Status s = Init(c.url, 1, c.index, c.bulk, dir);
    EXPECT_EQ(1, s.r0) << c.url;
    EXPECT_NE(std::string::npos, s.text.find(c.text)) << c.url << " -> " << s.text;
  }
}

TEST(WriterArguments, UnreachableNodeIsNamedWithoutItsPassword) {
  std::string dir = TempDir();
  Status s = Init("http://elastic:s3cret@127.0.0.1:1/prefix", 1, "idx", 10, dir);
  EXPECT_EQ(1, s.r0);
  EXPECT_NE(std::string::npos, s.text.find("node http://127.0.0.1:1/prefix: cannot connect")) << s.text;
  EXPECT_EQ(std::string::npos, s.text.find("s3cret"));
  EXPECT_EQ(std::string::npos, ReadAll(dir).find("s3cret"));
  Status w = Write("{}");
  EXPECT_EQ(1, w.r0);
}

TEST(WriterVersions, FlagMustFitTheCluster) {
  struct Case {
    std::vector<std::string> args;
    int is_v8;
    bool ok;
    std::string text;
  } cases[] = {
      {{"--version", "8.12.1"}, 1, true, ""},
      {{"--version", "9.0.0"}, 1, true, ""},
      {{"--version", "8.12.1"}, 0, false, "reports version 8.12.1, but es_version is v7"},
      {{"--version", "7.17.9"}, 0, true, ""},
      {{"--version", "7.17.9"}, 1, false, "reports version 7.17.9, but es_version is v8"},
      {{"--version", "6.8.0"}, 0, false, "reports version 6.8.0, but es_version is v7"},
      {{"--version", "2.6.0", "--distribution", "opensearch"}, 0, true, ""},
      {{"--version", "2.6.0", "--distribution", "opensearch"}, 1, false, "OpenSearch 2.6.0"},
      // The packaged server without a root endpoint: the node's own info says the version.
      {{"--version", "8.19.2", "--root", "absent"}, 1, true, ""},
      {{"--version", "8.19.2", "--root", "absent"}, 0, false, "reports version 8.19.2, but es_version is v7"},
      {{"--version", "9.2.4", "--root", "absent"}, 1, true, ""},
      // A user who may not read the version: not checked, the flag is trusted.
      {{"--version", "8.19.2", "--root", "forbidden"}, 0, true, "not checked"},
  };
  for (const Case& c : cases) {
    const std::string dir = TempDir();
    Endpoint es(c.args);
    ASSERT_TRUE(es.ok());
    Status s = Init(es.url(), c.is_v8, "idx", 10, dir);
    EXPECT_EQ(c.ok ? 0 : 1, s.r0) << c.args[1] << " v8=" << c.is_v8 << ": " << s.text;
    if (!c.ok) {
      EXPECT_NE(std::string::npos, s.text.find(c.text)) << s.text;
      continue;
    }
    if (!c.text.empty()) {
      EXPECT_NE(std::string::npos, testsupport::WaitForText(dir, c.text).find(c.text));
    }
    // Elasticsearch 9 is served under v8 through its REST compatibility with 8; nothing else asks for it.
    ASSERT_EQ(0, Write(Doc(1)).r0);
    ASSERT_EQ(0, Commit().r0);
    const std::string stats = testing_es::HttpGet(es.url() + "/_fault").body;
    const bool compat = c.args[1][0] == '9' && c.is_v8 == 1;
    EXPECT_EQ(compat, stats.find("application/vnd.elasticsearch+x-ndjson;compatible-with=8 | "
                                 "application/vnd.elasticsearch+json;compatible-with=8") != std::string::npos)
        << c.args[1] << ": " << stats;
    EXPECT_EQ(!compat, stats.find("application/x-ndjson | application/json") != std::string::npos) << stats;
  }
}

TEST(WriterAuth, CredentialsFromTheUrl) {
  Endpoint es({"--user", "elastic:pw"});
  ASSERT_TRUE(es.ok());
  std::string dir = TempDir();
  std::string base = "http://elastic:pw@127.0.0.1:" + std::to_string(es.port());
  Status s = Init(base, 1, "idx", 10, dir);
  ASSERT_EQ(0, s.r0) << s.text;
  ASSERT_EQ(0, Write("{\"a\":1}").r0);
  ASSERT_EQ(0, Commit().r0);
  EXPECT_EQ(1, es.Stat("docs"));
  Status bad = Init("http://elastic:wrong@127.0.0.1:" + std::to_string(es.port()), 1, "idx", 10, dir);
  EXPECT_EQ(1, bad.r0);
  EXPECT_NE(std::string::npos, bad.text.find("HTTP 401")) << bad.text;
  EXPECT_EQ(std::string::npos, bad.text.find("wrong"));
}

TEST(WriterFailover, NextNodeTakesOverWhenOneGoesDown) {
  Endpoint a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  std::string dir = TempDir();
  Status s = Init(a.url() + "," + b.url() + "?backoff_ms=5&inflight=1", 1, "idx", 10, dir);
  ASSERT_EQ(0, s.r0) << s.text;
  for (int i = 0; i < 40; ++i) ASSERT_EQ(0, Write(Doc(i)).r0);
  ASSERT_EQ(0, Commit().r0);
  long on_a = a.Count("idx"), on_b = b.Count("idx");
  EXPECT_EQ(40, on_a + on_b);
  EXPECT_GT(on_a, 0);  // round robin
  EXPECT_GT(on_b, 0);
  const std::string dead = a.url();
  a.Stop();
  for (int i = 40; i < 100; ++i) ASSERT_EQ(0, Write(Doc(i)).r0);
  Status c = Commit();
  ASSERT_EQ(0, c.r0) << c.text;
  EXPECT_EQ(60 + on_b, b.Count("idx"));
  // The node that did not answer rests: the next bulks go to the one that answers, not one in two to it.
  const std::string metrics = eswriter::Metrics::Process().Render();
  const std::string series = "es_writer_bulk_requests_total{node=\"" + dead + "\",code=\"error\"} ";
  const size_t at = metrics.find(series);
  ASSERT_NE(std::string::npos, at) << metrics;
  EXPECT_EQ(1, std::stol(metrics.substr(at + series.size()))) << "6 bulks, one try at the dead node";
}

TEST(WriterSoak, TransientFailuresLoseNoAcknowledgedDocument) {
  // 100,000 documents in commits of random size while a fifth of the bulk requests fail transiently;
  // a failed commit is re-sent as the host would. Every document arrives at least once, and every
  // commit that returned 0 had all its documents stored.
  Endpoint es;
  ASSERT_TRUE(es.ok());
  std::string dir = TempDir();
  Status s = Init(es.url() + "?backoff_ms=2&backoff_max_ms=50&retry_deadline_ms=20000", 1, "soak", 500, dir);
  ASSERT_EQ(0, s.r0) << s.text;
  es.Fault(R"({"transient_rate":0.2,"slow_ms":50})");
  std::mt19937 rng(11);
  const int kDocs = 100000;
  int next = 0;
  size_t seen = 0;
  std::vector<char> present(kDocs, 0);
  int resends = 0;
  while (next < kDocs) {
    int n = std::min<int>(kDocs - next, 1 + static_cast<int>(rng() % 5000));
    Status c{1, ""};
    for (int attempt = 0; attempt < 20 && c.r0 != 0; ++attempt) {
      bool written = true;
      for (int i = next; i < next + n && written; ++i) written = Write("{\"id\":" + std::to_string(i) + "}").r0 == 0;
      c = written ? Commit() : Status{1, "write failed"};
      resends += c.r0 != 0;
    }
    ASSERT_EQ(0, c.r0) << c.text;
    std::vector<std::string> fresh = es.Raw("soak", seen);
    seen += fresh.size();
    for (const std::string& d : fresh) {
      int id = atoi(d.c_str() + 6);
      if (id >= 0 && id < kDocs) present[id] = 1;
    }
    for (int i = next; i < next + n; ++i) ASSERT_TRUE(present[i]) << "document " << i << " missing after commit";
    next += n;
  }
  for (int i = 0; i < kDocs; ++i) ASSERT_TRUE(present[i]) << i;
  EXPECT_GT(es.Stat("429") + es.Stat("503") + es.Stat("drop") + es.Stat("slow"), 0);
  RecordProperty("resends", resends);
}

TEST(WriterTls, CertificatesAreVerifiedUnlessTheUrlTurnsItOff) {
  std::string dir = TempDir();
  std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                    "subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(0, system(cmd.c_str()));
  Endpoint es({"--tls-cert", cert, "--tls-key", key});
  ASSERT_TRUE(es.ok());
  std::string https = "https://127.0.0.1:" + std::to_string(es.port());
  Status s = Init(https, 1, "idx", 10, dir);
  EXPECT_EQ(1, s.r0);
  EXPECT_NE(std::string::npos, s.text.find("cannot connect")) << s.text;
  s = Init(https + "?ca_file=" + cert, 1, "idx", 10, dir);
  EXPECT_EQ(0, s.r0) << s.text;
  ASSERT_EQ(0, Write("{\"tls\":true}").r0);
  EXPECT_EQ(0, Commit().r0);
  s = Init(https + "?tls_verify=0", 1, "idx", 10, dir);
  EXPECT_EQ(0, s.r0) << s.text;
}

// AWS Signature Version 4: every request the writer sends (the probe, the preflight, every bulk, every
// re-send, gzip bodies) carries a signature that the AWS SDK's own signer (botocore, in the endpoint)
// finds right; a wrong secret and a clock out of step are refused at initialize, with the service's
// words and never the secret.
TEST(WriterSigV4, EveryRequestIsSignedAsTheSdkChecksIt) {
  const std::string dir = TempDir();
  const std::string credentials = dir + "/credentials";
  ASSERT_TRUE(testsupport::WriteFile(credentials, "[other]\naws_access_key_id = NOPE\n\n[default]\n"
                                                  "aws_access_key_id = AKIDFILE\naws_secret_access_key = file/Secret+1\n"
                                                  "aws_session_token = TOKEN-abc=\n"));
  struct Case {
    const char* what;
    std::vector<std::string> endpoint;
    std::string userinfo, options, fault;
    const char* refused;  // part of the text of a refused initialize, or nullptr
  } cases[] = {
      {"signed", {"--sigv4", "eu-west-1:es:AKIDTEST:s3cret/Key+1"}, "AKIDTEST:s3cret%2FKey+1@", "?aws_sigv4=eu-west-1", "", nullptr},
      {"gzip and re-sends", {"--sigv4", "eu-west-1:es:AKIDTEST:s3cret/Key+1"}, "AKIDTEST:s3cret%2FKey+1@",
       "?aws_sigv4=eu-west-1&gzip=1&backoff_ms=10", R"({"fail_next":2,"fail_status":503})", nullptr},
      {"serverless, a session token from a file", {"--sigv4", "us-east-1:aoss:AKIDFILE:file/Secret+1:TOKEN-abc="}, "",
       "?aws_sigv4=us-east-1:aoss&aws_credentials_file=" + credentials, "", nullptr},
      {"a wrong secret", {"--sigv4", "eu-west-1:es:AKIDTEST:s3cret/Key+1"}, "AKIDTEST:wrongSecret@", "?aws_sigv4=eu-west-1",
       "", "The request signature we calculated does not match the signature you provided"},
      {"a clock out of step", {"--sigv4", "eu-west-1:es:AKIDTEST:s3cret/Key+1", "--clock-skew-s", "900"},
       "AKIDTEST:s3cret%2FKey+1@", "?aws_sigv4=eu-west-1", "", "Signature expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Endpoint es(c.endpoint);
    ASSERT_TRUE(es.ok());
    const std::string url = "http://" + c.userinfo + es.url().substr(7) + c.options;
    Status s = Init(url, 1, "signed", 10, dir);
    if (c.refused != nullptr) {
      EXPECT_EQ(1, s.r0);
      EXPECT_NE(std::string::npos, s.text.find(c.refused)) << s.text;
      EXPECT_EQ(std::string::npos, s.text.find("wrongSecret")) << s.text;
      EXPECT_EQ(std::string::npos, testsupport::ReadDir(dir).find("wrongSecret"));
      continue;
    }
    ASSERT_EQ(0, s.r0) << s.text;
    if (!c.fault.empty()) es.Fault(c.fault);
    for (int i = 0; i < 25; ++i) ASSERT_EQ(0, Write(Doc(i)).r0);
    Status commit = Commit();
    ASSERT_EQ(0, commit.r0) << commit.text;
    EXPECT_EQ(25, es.Count("signed"));
    EXPECT_EQ(0, es.Stat("sigv4_refused"));
    EXPECT_GE(es.Stat("sigv4_verified"), c.fault.empty() ? 6 : 8);  // probe, preflight, 3 bulks (and re-sends)
  }
}
