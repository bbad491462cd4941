// The sink with the real writer library under a careless host: two sinks in one process, in turn and
// from two threads, and hostile URLs through every text the sink and the writer produce.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "block_encoder.h"
#include "block_util.h"
#include "decoder_control.h"
#include "es_endpoint_fixture.h"
#include "plugin/event_es/event_es.h"
#include "test_support.h"

using namespace ostrel;

namespace {

std::string Param(const std::string& dir, const std::string& url, const std::string& index) {
  return R"({"log_path":")" + dir + R"(","es_url":")" + url + R"(","es_version":"v8","es_index":")" + index +
         R"(","es_bulknum":"50"})";
}

// A batch of n insert rows whose documents name their index.
struct Batch {
  Batch(const std::string& index, int n) {
    for (int i = 0; i < n; ++i) {
      cdchost::Event e;
      e.type = EventType::T_INSERT;
      e.col_names = {"optype", "doc"};
      e.col_states = {0, 245};
      e.rows = {{"'insert'", "'{\"for\":\"" + index + "\",\"n\":" + std::to_string(i) + "}'"}};
      blocks.push_back(cdchost::EncodeEvent(e, 64));
    }
    for (cdchost::Block& b : blocks) list.push_back(b.first_mut());
  }
  std::vector<cdchost::Block> blocks;
  std::list<char*> list;
};

bool Send(CDispatchEvent* sink, ParallelParseEvent& pe, const Batch& b) {
  if (pe.Parse(b.list)) return false;
  const bool done = !sink->Execute("ch", "udf", &pe);
  if (!done) cdchost::WaitAllReady(pe);  // the next Parse only once the workers are done with this batch
  return done;
}

// Every stored document of index names that index.
void ExpectOnlyOwnDocuments(testing_es::Endpoint& es, const std::string& index) {
  for (const std::string& doc : es.Raw(index)) {
    EXPECT_NE(std::string::npos, doc.find("\"for\":\"" + index + "\"")) << index << " holds " << doc;
  }
}

}  // namespace

// A channel restart: the first sink is destroyed before the second starts with another index.
TEST(TwoSinks, InTurnEachWritesToItsOwnIndex) {
  testing_es::Endpoint es;
  ASSERT_TRUE(es.ok());
  const std::string dir = testsupport::TempDir("two_sinks");
  ParallelParseEvent pe(2);
  ASSERT_FALSE(pe.Init());
  Batch a("alpha", 120), b("beta", 80);

  CDispatchEvent* first = Create();
  ASSERT_FALSE(first->Init("ch", "udf", Param(dir, es.url(), "alpha"), "1@h", S_Mysql, false)) << first->getErr();
  ASSERT_TRUE(Send(first, pe, a)) << first->getErr();
  Destroy(first);

  CDispatchEvent* second = Create();
  ASSERT_FALSE(second->Init("ch", "udf", Param(dir, es.url(), "beta"), "2@h", S_Mysql, false)) << second->getErr();
  ASSERT_TRUE(Send(second, pe, b)) << second->getErr();
  Destroy(second);

  EXPECT_EQ(120, es.Count("alpha"));
  EXPECT_EQ(80, es.Count("beta"));
  ExpectOnlyOwnDocuments(es, "alpha");
  ExpectOnlyOwnDocuments(es, "beta");
}

// While a sink is alive, a second sink with other writer settings is refused, so the first sink's
// later documents still reach its own index; once the first is gone the second may start.
TEST(TwoSinks, SecondLiveSinkWithOtherSettingsIsRefused) {
  testing_es::Endpoint es;
  ASSERT_TRUE(es.ok());
  const std::string dir = testsupport::TempDir("two_sinks");
  ParallelParseEvent pe(2);
  ASSERT_FALSE(pe.Init());
  Batch a("alpha", 30), b("beta", 20);

  CDispatchEvent* first = Create();
  ASSERT_FALSE(first->Init("ch", "udf", Param(dir, es.url(), "alpha"), "1@h", S_Mysql, false)) << first->getErr();
  ASSERT_TRUE(Send(first, pe, a));
  CDispatchEvent* second = Create();
  EXPECT_TRUE(second->Init("ch", "udf", Param(dir, es.url(), "beta"), "2@h", S_Mysql, false));
  EXPECT_NE(nullptr, strstr(second->getErr(), "initialize es writer failed another sink of this process is alive"))
      << second->getErr();
  ASSERT_TRUE(Send(first, pe, a));
  // The refused sink sends nothing, now or after the first is gone; neither does one whose index the
  // engine would refuse.
  EXPECT_FALSE(Send(second, pe, b));
  EXPECT_NE(nullptr, strstr(second->getErr(), "execute failed: the sink is not initialized")) << second->getErr();
  EXPECT_EQ(60, es.Count("alpha"));
  EXPECT_EQ(0, es.Count("beta"));

  // The same settings share the writer.
  CDispatchEvent* same = Create();
  EXPECT_FALSE(same->Init("ch", "udf", Param(dir, es.url(), "alpha"), "3@h", S_Mysql, false)) << same->getErr();
  Destroy(same);

  Destroy(first);
  EXPECT_FALSE(Send(second, pe, b));
  CDispatchEvent* bad_index = Create();
  EXPECT_TRUE(bad_index->Init("ch", "udf", Param(dir, es.url(), "al\xff" "pha"), "4@h", S_Mysql, false));
  EXPECT_NE(nullptr, strstr(bad_index->getErr(), "is not valid UTF-8")) << bad_index->getErr();
  EXPECT_FALSE(Send(bad_index, pe, a));
  Destroy(bad_index);
  EXPECT_EQ(60, es.Count("alpha"));
  ASSERT_FALSE(second->Init("ch", "udf", Param(dir, es.url(), "beta"), "2@h", S_Mysql, false)) << second->getErr();
  ASSERT_TRUE(Send(second, pe, b)) << second->getErr();
  Destroy(second);
  EXPECT_EQ(20, es.Count("beta"));
  ExpectOnlyOwnDocuments(es, "alpha");
}

// Two host threads drive two sinks at once (same settings, each with its own decoder) while a third
// tries another index: no data race, nothing lost, nothing misrouted.
TEST(TwoSinks, FromTwoThreadsAtOnce) {
  testing_es::Endpoint es;
  ASSERT_TRUE(es.ok());
  const std::string dir = testsupport::TempDir("two_sinks");
  CDispatchEvent* sinks[2] = {Create(), Create()};
  for (CDispatchEvent* sink : sinks) {
    ASSERT_FALSE(sink->Init("ch", "udf", Param(dir, es.url(), "shared"), "1@h", S_Mysql, false)) << sink->getErr();
  }
  std::vector<std::thread> threads;
  int failures[2] = {0, 0};
  int other_started = 0;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t]() {
      ParallelParseEvent pe(1);
      if (pe.Init()) {
        ++failures[t];
        return;
      }
      Batch batch("shared", 40);
      for (int i = 0; i < 5; ++i) failures[t] += Send(sinks[t], pe, batch) ? 0 : 1;
    });
  }
  threads.emplace_back([&]() {
    for (int i = 0; i < 20; ++i) {
      CDispatchEvent* sink = Create();
      if (!sink->Init("ch", "udf", Param(dir, es.url(), "other"), "9@h", S_Mysql, false)) ++other_started;
      Destroy(sink);
    }
  });
  for (auto& th : threads) th.join();
  for (CDispatchEvent* sink : sinks) Destroy(sink);
  EXPECT_EQ(0, failures[0]);
  EXPECT_EQ(0, failures[1]);
  EXPECT_EQ(0, other_started);
  EXPECT_EQ(400, es.Count("shared"));
  ExpectOnlyOwnDocuments(es, "shared");
  EXPECT_EQ(0, es.Count("other"));
}

// No part of a password or API key reaches getErr, the plug-in's log or the writer's log, for
// passwords with every character that used to stop the masking, and for parameter texts that fail to
// parse with the URL JSON-escaped.
TEST(HostileUrls, NoPartOfAPasswordThroughTheSink) {
  const std::string dir = testsupport::TempDir("hostile_urls");
  const std::vector<std::string> urls = {
      "http://elastic:SEKRIT/PASSWD@127.0.0.1:1", "http://elastic:SEKRIT PASSWD@127.0.0.1:1",
      "http://elastic:SEKRIT\\\"PASSWD@127.0.0.1:1", "http://elastic:SEKRIT,PASSWD@127.0.0.1:1",
      "http://elastic:SEKRIT?PASSWD@127.0.0.1:1", "http://elastic:SEKRIT#PASSWD@127.0.0.1:1",
      "http://127.0.0.1:1?api_key=SEKRITPASSWD",  "http://elastic:SEKRIT,PASSWD@h:x",
  };
  std::vector<std::string> params;
  for (const std::string& url : urls) params.push_back(Param(dir, url, "idx"));
  // Texts that fail to parse, with the URL as JSON may write it.
  params.push_back(R"({"es_url":"http:\/\/elastic:SEKRIT\/PASSWD@h:1", oops)");
  params.push_back(R"({"es_url":"http\u003a//elastic\u003aSEKRIT,PASSWD\u0040h", oops)");
  params.push_back(R"({"es_url":"http://elastic:SEKRIT PASSWD@h:1?api_key=SEKRITPASSWD" "es_index":"x"})");
  for (const std::string& param : params) {
    CDispatchEvent* sink = Create();
    EXPECT_TRUE(sink->Init("ch", "udf", param, "1@h", S_Mysql, false)) << param;
    const std::string err = sink->getErr();
    EXPECT_EQ(std::string::npos, err.find("SEKRIT")) << param << " -> " << err;
    EXPECT_EQ(std::string::npos, err.find("PASSWD")) << param << " -> " << err;
    Destroy(sink);
  }
  const std::string logs = testsupport::WaitForText(dir, "initialize es writer failed");
  EXPECT_NE(std::string::npos, logs.find("initialize es writer failed"));
  EXPECT_EQ(std::string::npos, logs.find("SEKRIT")) << logs;
  EXPECT_EQ(std::string::npos, logs.find("PASSWD")) << logs;
}
