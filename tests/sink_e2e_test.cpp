// The whole path: host-style driving of the plug-in with the real writer library into the local test
// endpoint.
#include <gtest/gtest.h>

#include <unistd.h>

#include <list>
#include <set>
#include <string>
#include <vector>

#include "block_encoder.h"
#include "block_util.h"
#include "es_endpoint_fixture.h"
#include "plugin/event_es/event_es.h"
#include "test_support.h"

using namespace ostrel;
using cdchost::Block;
using cdchost::Event;

TEST(SinkEndToEnd, InsertRowsArriveAndDdlAndGtidSetsAreSkipped) {
  testing_es::Endpoint es({"--version", "7.17.9"});
  ASSERT_TRUE(es.ok());
  char tmpl[] = "/tmp/sink_e2e_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  CDispatchEvent* sink = Create();
  std::string param = R"({"log_path":")" + dir + R"(","es_url":")" + es.url() +
                      R"(","es_version":"v7","es_index":"orders","es_bulknum":"200"})";
  ASSERT_FALSE(sink->Init("ch", "e2e", param, "1@h", S_Mysql, false)) << sink->getErr();
  ParallelParseEvent pe(2);
  ASSERT_FALSE(pe.Init());

  std::set<std::string> want;
  int id = 0;
  for (int batch = 0; batch < 6; ++batch) {
    std::vector<Block> blocks;
    for (int i = 0; i < 600; ++i) {
      Event e;
      if (i % 50 == 7) {
        e.type = EventType::T_ALTER_TABLE;
        e.sql = "ALTER TABLE orders ADD note TEXT";
      } else if (i % 50 == 8) {
        e.type = EventType::T_GTIDSET;
        e.gtid = "uuid:1-" + std::to_string(i);
      } else {
        e.type = EventType::T_INSERT;
        e.db = "shop";
        e.tb = "orders";
        e.col_names = {"id", "optype", "doc"};
        e.col_states = {3, 253, 245};
        std::string doc = "{\"order\":" + std::to_string(id) + ",\"item\":\"widget\"}";
        e.rows = {{std::to_string(id), i % 10 == 3 ? "'update'" : "'insert'", "'" + doc + "'"}};
        if (i % 10 != 3) want.insert(doc);
        ++id;
      }
      blocks.push_back(cdchost::EncodeEvent(e, 48));
    }
    std::list<char*> list;
    for (Block& b : blocks) list.push_back(b.first_mut());
    ASSERT_FALSE(pe.Parse(list));
    ASSERT_FALSE(sink->Execute("ch", "e2e", &pe)) << sink->getErr();
  }
  sink->Close("ch", "e2e");
  Destroy(sink);

  std::vector<std::string> got = es.Raw("orders");
  EXPECT_EQ(want.size(), got.size());
  EXPECT_EQ(want, std::set<std::string>(got.begin(), got.end()));
}

using testsupport::ReadDir;

TEST(SinkSecurity, CredentialsNeverReachMessagesOrLogs) {
  testing_es::Endpoint es({"--user", "elastic:s3cret-pw"});
  ASSERT_TRUE(es.ok());
  char tmpl[] = "/tmp/sink_sec_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  const std::string good = "http://elastic:s3cret-pw@127.0.0.1:" + std::to_string(es.port());
  const std::string bad_pw = "http://elastic:wr0ng-pw@127.0.0.1:" + std::to_string(es.port());
  const std::string nobody = "http://elastic:s3cret-pw@127.0.0.1:1";
  for (const std::string& url : {good, bad_pw, nobody}) {
    CDispatchEvent* sink = Create();
    std::string param = R"({"log_path":")" + dir + R"(","es_url":")" + url + R"(","es_version":"v8","es_index":"sec"})";
    bool failed = sink->Init("ch", "sec", param, "1@h", S_Mysql, false);
    EXPECT_EQ(url != good, failed) << sink->getErr();
    std::string msg = sink->getErr();
    EXPECT_EQ(std::string::npos, msg.find("s3cret-pw")) << msg;
    EXPECT_EQ(std::string::npos, msg.find("wr0ng-pw")) << msg;
    // A parameter text that does not parse is echoed with the password masked.
    EXPECT_TRUE(sink->Init("ch", "sec", param.substr(0, param.size() - 1), "1@h", S_Mysql, false));
    EXPECT_EQ(std::string::npos, std::string(sink->getErr()).find("s3cret-pw")) << sink->getErr();
    if (!failed) {
      ParallelParseEvent pe(1);
      ASSERT_FALSE(pe.Init());
      cdchost::Event e;
      e.type = EventType::T_INSERT;
      e.col_names = {"optype", "doc"};
      e.col_states = {0, 0};
      e.rows = {{"'insert'", "'{\"secure\":1}'"}};
      cdchost::Block b = cdchost::EncodeEvent(e);
      std::list<char*> list{b.first_mut()};
      ASSERT_FALSE(pe.Parse(list));
      EXPECT_FALSE(sink->Execute("ch", "sec", &pe)) << sink->getErr();
    }
    Destroy(sink);
  }
  std::string logs = testsupport::WaitForText(dir, "initialize es writer failed");
  EXPECT_NE(std::string::npos, logs.find("initialize es writer failed")) << "the failures were logged";
  EXPECT_EQ(std::string::npos, logs.find("s3cret-pw"));
  EXPECT_EQ(std::string::npos, logs.find("wr0ng-pw"));
}
