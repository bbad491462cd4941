// What the writer reads from outside the process, without a network: the engine's bulk replies
// (ClassifyReply), the es_url text (ParseEsUrl) and the masking of credentials in messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bulk.h"
#include "config.h"
#include "reply.h"
#include "tunables.h"

using namespace eswriter;

namespace {

std::string Item(int status, const std::string& error_type = "", const std::string& reason = "") {
  std::string s = "{\"index\":{\"_index\":\"idx\",\"_id\":\"x\",\"status\":" + std::to_string(status);
  if (!error_type.empty()) s += ",\"error\":{\"type\":\"" + error_type + "\",\"reason\":\"" + reason + "\"}";
  return s + "}}";
}

std::string Reply(bool errors, const std::vector<std::string>& items) {
  std::string s = "{\"took\":3,\"errors\":" + std::string(errors ? "true" : "false") + ",\"items\":[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? "," : "") + items[i];
  return s + "]}";
}

// The items that failed for good (not sent again later).
std::vector<ItemError> Refused(const ReplyOutcome& out) {
  std::vector<ItemError> refused;
  for (const ItemError& e : out.items) {
    if (!IsTransient(e.verdict)) refused.push_back(e);
  }
  return refused;
}

}  // namespace

TEST(ClassifyReply, RealReplyShapes) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    size_t n;
    ReplyKind kind;
    std::vector<size_t> retry;
    std::vector<size_t> refused;
    const char* error_has;  // part of out.error, or "" for none
  } cases[] = {
      {"all created", 200, Reply(false, {Item(201), Item(201), Item(201)}), 3, ReplyKind::kDone, {}, {}, ""},
      {"errors false but an item without a success status", 200, Reply(false, {Item(201), Item(500, "x", "y")}), 2,
       ReplyKind::kDone, {}, {1}, ""},
      {"mixed item errors", 200,
       Reply(true, {Item(201), Item(400, "mapper_parsing_exception", "bad field"), Item(200),
                    Item(404, "index_not_found_exception", "no such index")}),
       4, ReplyKind::kDone, {}, {1, 3}, ""},
      {"429 items are retried, not refused", 200,
       Reply(true, {Item(429, "es_rejected_execution_exception", "queue full"), Item(201),
                    Item(503, "unavailable_shards_exception", "primary not active")}),
       3, ReplyKind::kDone, {0, 2}, {}, ""},
      {"items are matched by position", 200,
       Reply(true, {Item(409, "version_conflict_engine_exception", "exists"), Item(201), Item(201)}), 3,
       ReplyKind::kDone, {}, {0}, ""},
      {"a short item list", 200, Reply(false, {Item(201)}), 2, ReplyKind::kFatal, {}, {}, "1 items for 2 documents"},
      {"a long item list", 200, Reply(false, {Item(201), Item(201)}), 1, ReplyKind::kFatal, {}, {}, "2 items for 1"},
      {"no items", 200, "{\"took\":1,\"errors\":false}", 1, ReplyKind::kFatal, {}, {}, "has no items"},
      {"an item that is not an object", 200, Reply(true, {Item(201), "42"}), 2, ReplyKind::kFatal, {}, {},
       "malformed item at position 1"},
      {"an HTML page with 200", 200, "<html><body>proxy login</body></html>", 1, ReplyKind::kFatal, {}, {},
       "cannot be parsed: <html>"},
      {"an HTML page with 502", 502, "<html><body>Bad Gateway</body></html>", 1, ReplyKind::kRetryAll, {}, {},
       "HTTP 502 <html>"},
      {"truncated JSON", 200, Reply(false, {Item(201), Item(201)}).substr(0, 60), 2, ReplyKind::kFatal, {}, {},
       "cannot be parsed"},
      {"request-level 429", 429, "{\"error\":{\"type\":\"es_rejected_execution_exception\",\"reason\":\"busy\"}}", 5,
       ReplyKind::kRetryAll, {}, {}, "HTTP 429 es_rejected_execution_exception: busy"},
      {"request-level 400", 400, "{\"error\":{\"type\":\"illegal_argument_exception\",\"reason\":\"bad\"},\"status\":400}",
       1, ReplyKind::kFatal, {}, {}, "HTTP 400 illegal_argument_exception: bad"},
      {"401", 401, "", 1, ReplyKind::kFatal, {}, {}, "HTTP 401"},
      {"413 splits", 413, "", 8, ReplyKind::kSplit, {}, {}, "request too large"},
      {"no answer", 0, "", 1, ReplyKind::kRetryAll, {}, {}, "no answer: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyOutcome out = ClassifyReply(c.status, c.body, c.status == 0 ? "Connection refused" : "", false, c.n);
    EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(out.kind)) << out.error;
    EXPECT_EQ(c.retry, out.Transient());
    std::vector<size_t> refused;
    for (const ItemError& e : Refused(out)) refused.push_back(e.index);
    EXPECT_EQ(c.refused, refused);
    if (c.error_has[0] != 0) {
      EXPECT_NE(std::string::npos, out.error.find(c.error_has)) << out.error;
    } else {
      EXPECT_EQ("", out.error);
    }
  }
}

TEST(ClassifyReply, RefusedItemsCarryStatusTypeAndReason) {
  ReplyOutcome out =
      ClassifyReply(200, Reply(true, {Item(400, "mapper_parsing_exception", "failed to parse [n]")}), "", false, 1);
  ASSERT_EQ(1u, out.items.size());
  EXPECT_EQ(400, out.items[0].status);
  EXPECT_EQ("mapper_parsing_exception", out.items[0].type);
  EXPECT_EQ("failed to parse [n]", out.items[0].reason);

  out = ClassifyReply(200, Reply(true, {"{\"index\":{\"status\":500}}"}), "", false, 1);
  ASSERT_EQ(1u, out.items.size());
  EXPECT_EQ("unknown", out.items[0].type);
}

// One verdict per item, as real engines word their errors: it decides what is done, the metrics'
// retry reason and the log line alike. The settings' fault is never the document's, and a circuit
// breaker is never a full write queue.
TEST(ClassifyReply, EachItemHasOneVerdict) {
  struct Case {
    long status;
    const char* type;
    const char* reason;
    Verdict verdict;
  } cases[] = {
      {429, "es_rejected_execution_exception", "rejected execution of ... queue capacity = 1", Verdict::kRejected},
      {429, "circuit_breaking_exception", "[parent] Data too large", Verdict::kCircuitBreaker},
      {503, "unavailable_shards_exception", "primary shard is not active", Verdict::kUnavailable},
      {400, "illegal_argument_exception", "pipeline with id [enrich] does not exist", Verdict::kSettings},
      {400, "illegal_argument_exception", "only write ops with an op_type of create are allowed in data streams",
       Verdict::kSettings},
      {400, "illegal_argument_exception", "Limit of total fields [1000] has been exceeded while adding new fields [1]",
       Verdict::kMalformed},
      {400, "strict_dynamic_mapping_exception", "[1:17] mapping set to strict, dynamic introduction of [x]",
       Verdict::kMalformed},
      {400, "document_parsing_exception", "[1:8] failed to parse", Verdict::kMalformed},
      {403, "security_exception", "action [indices:data/write/bulk[s]] is unauthorized", Verdict::kRefused},
      {409, "version_conflict_engine_exception", "document already exists", Verdict::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const ReplyOutcome out = ClassifyReply(200, Reply(true, {Item(201), Item(c.status, c.type, c.reason)}), "", false, 2);
    ASSERT_EQ(1u, out.items.size());
    EXPECT_EQ(static_cast<int>(c.verdict), static_cast<int>(out.items[0].verdict));
    EXPECT_EQ(1u, out.items[0].index);
  }
  EXPECT_EQ(RetryReason::kItems429, ReasonOf(Verdict::kRejected));
  EXPECT_EQ(RetryReason::kItemsCircuitBreaker, ReasonOf(Verdict::kCircuitBreaker));
  EXPECT_EQ(RetryReason::kItemsUnavailable, ReasonOf(Verdict::kUnavailable));
  // The request's reason too: a 429 from a circuit breaker, a full queue, a gateway, no answer in time.
  EXPECT_EQ(RetryReason::kCircuitBreaker,
            ClassifyReply(429, "{\"error\":{\"type\":\"circuit_breaking_exception\"}}", "", false, 1).reason);
  EXPECT_EQ(RetryReason::kStatus429,
            ClassifyReply(429, "{\"error\":{\"type\":\"es_rejected_execution_exception\"}}", "", false, 1).reason);
  EXPECT_EQ(RetryReason::kStatus5xx, ClassifyReply(503, "", "", false, 1).reason);
  EXPECT_EQ(RetryReason::kTimeout, ClassifyReply(0, "", "Timeout was reached", true, 1).reason);
  EXPECT_EQ(RetryReason::kConnection, ClassifyReply(0, "", "Connection refused", false, 1).reason);
}

// Under create with document ids, a version conflict is a document already in the index; otherwise
// (an engine-made id cannot conflict) it stays a permanent item error. Replacements are counted.
TEST(ClassifyReply, ConflictsAndReplacements) {
  const std::string conflict = "{\"create\":{\"_id\":\"7\",\"status\":409,\"error\":{\"type\":"
                               "\"version_conflict_engine_exception\",\"reason\":\"exists\"}}}";
  const std::string created = "{\"create\":{\"_id\":\"8\",\"status\":201,\"result\":\"created\"}}";
  const std::string updated = "{\"index\":{\"_id\":\"9\",\"status\":200,\"result\":\"updated\"}}";
  ReplyOutcome out = ClassifyReply(200, Reply(true, {conflict, created, updated}), "", false, 3, true);
  EXPECT_EQ(ReplyKind::kDone, out.kind);
  EXPECT_EQ(1u, out.present);
  EXPECT_TRUE(out.items.empty());
  EXPECT_EQ(1u, out.updated);

  out = ClassifyReply(200, Reply(true, {conflict, created}), "", false, 2, false);
  ASSERT_EQ(1u, out.items.size());
  EXPECT_EQ(409, out.items[0].status);
  EXPECT_EQ(0u, out.present);

  out = ClassifyReply(200, Reply(false, {updated, updated, created}), "", false, 3);
  EXPECT_EQ(2u, out.updated);  // counted on the fast path too
}

// The scan of a compact filtered reply takes exactly the replies in which every item succeeded, and
// whatever it does not take, the full parse still classifies as before.
TEST(ClassifyReply, CleanReplyScanTakesOnlyWhatItCanReadWhole) {
  const std::string ok = R"({"index":{"result":"created","status":201}})";
  const std::string up = R"({"index":{"status":200,"result":"updated"}})";
  auto filtered = [](const std::string& items) { return "{\"errors\":false,\"items\":[" + items + "]}"; };
  struct Case {
    std::string body;
    size_t n;
    bool scanned;
    size_t updated;  // as ClassifyReply counts it, scanned or not
    ReplyKind kind;
  } cases[] = {
      {filtered(ok + "," + up + "," + ok), 3, true, 1, ReplyKind::kDone},
      {filtered(R"({"create":{"status":201}})"), 1, true, 0, ReplyKind::kDone},
      {filtered(""), 0, true, 0, ReplyKind::kDone},
      {filtered(ok + "," + ok), 3, false, 0, ReplyKind::kFatal},                          // item count wrong
      {filtered(R"({"index":{"status":429}})"), 1, false, 0, ReplyKind::kDone},           // not a success
      {filtered(R"({"index":{"result":"created"}})"), 1, false, 0, ReplyKind::kDone},    // no status: refused
      {filtered(R"({"index":{"status":201,"status":201}})"), 1, false, 0, ReplyKind::kDone},
      {filtered(R"({"index":{"status":2010}})"), 1, false, 0, ReplyKind::kDone},         // refused
      {"{\"errors\": false, \"items\": [" + ok + "]}", 1, false, 0, ReplyKind::kDone},  // spaced: parsed
      {filtered(ok) + " ", 1, false, 0, ReplyKind::kDone},
      {filtered(ok).substr(0, 30), 1, false, 0, ReplyKind::kFatal},                     // cut short
      {Reply(false, {Item(201), Item(200)}), 2, false, 0, ReplyKind::kDone},             // unfiltered
      {"{\"errors\":false,\"items\":[" + std::string(10000, '['), 1, false, 0, ReplyKind::kFatal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 120));
    size_t updated = 99;
    EXPECT_EQ(c.scanned, ScanCleanReply(c.body, c.n, &updated));
    if (c.scanned) {
      EXPECT_EQ(c.updated, updated);
    }
    ReplyOutcome out = ClassifyReply(200, c.body, "", false, c.n);
    EXPECT_EQ(c.kind, out.kind) << out.error;
    if (out.kind == ReplyKind::kDone) {
      EXPECT_EQ(c.updated, out.updated);
    }
  }
  // The audit's ids: only the wanted positions are taken, by the scan, or by the parser where an id
  // holds an escape.
  const std::vector<size_t> want = {0, 2};
  for (const std::string& third : {std::string("c"), std::string("c\\\"d")}) {
    const std::string body = filtered(R"({"index":{"_index":"i","_id":"a","result":"created","status":201}},)"
                                      R"({"index":{"_index":"i","_id":"b","result":"created","status":201}},)"
                                      R"({"index":{"_index":"j","_id":")" + third + R"(","result":"created","status":201}})");
    size_t updated = 0;
    std::vector<std::string> indexes, ids;
    EXPECT_EQ(third == "c", ScanCleanReply(body, 3, &updated, &want, &indexes, &ids)) << body;
    ReplyOutcome out = ClassifyReply(200, body, "", false, 3, false, &want);
    EXPECT_EQ(ReplyKind::kDone, out.kind) << out.error;
    EXPECT_EQ((std::vector<std::string>{"i", "j"}), out.indexes);
    EXPECT_EQ((std::vector<std::string>{"a", third == "c" ? "c" : "c\"d"}), out.ids);
    EXPECT_FALSE(ScanCleanReply(body, 3, &updated)) << "ids nobody asked for are left to the parser";
  }
}

// A reply of 50 MB is classified without keeping more than a cut of it in any text.
TEST(ClassifyReply, FiftyMegabyteRepliesGiveShortTexts) {
  const std::string huge_reason(50u << 20, 'r');
  ReplyOutcome out = ClassifyReply(200, Reply(true, {Item(400, "mapper_parsing_exception", huge_reason)}), "", false, 1);
  ASSERT_EQ(1u, out.items.size());
  EXPECT_LE(out.items[0].reason.size(), 303u);

  const std::string garbage(50u << 20, '<');
  out = ClassifyReply(200, garbage, "", false, 1);
  EXPECT_EQ(ReplyKind::kFatal, out.kind);
  EXPECT_LE(out.error.size(), 300u);
  out = ClassifyReply(503, garbage, "", false, 1);
  EXPECT_EQ(ReplyKind::kRetryAll, out.kind);
  EXPECT_LE(out.error.size(), 300u);
}

TEST(ParseEsUrl, DocumentedForms) {
  struct Case {
    const char* url;
    std::vector<std::string> bases;
    const char* user;
    const char* password;
  } cases[] = {
      {"http://host:9200", {"http://host:9200"}, "", ""},
      {"  http://host:9200/  ", {"http://host:9200"}, "", ""},
      {"HTTPS://host:9243/prefix/", {"https://host:9243/prefix"}, "", ""},
      {"https://user:password@host:9243/prefix", {"https://host:9243/prefix"}, "user", "password"},
      {"http://us%40er:p%3Aw%2F@host", {"http://host"}, "us@er", "p:w/"},
      {"http://elastic:2024/Winter@host:9200/prefix", {"http://host:9200/prefix"}, "elastic", "2024/Winter"},
      {"http://a:9200,http://b:9200", {"http://a:9200", "http://b:9200"}, "", ""},
      {"http://a:9200, https://b:9243?inflight=4&gzip=1", {"http://a:9200", "https://b:9243"}, "", ""},
      {"http://[::1]:9200", {"http://[::1]:9200"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Config cfg;
    Status st = ParseEsUrl(c.url, &cfg);
    ASSERT_TRUE(st.ok()) << st.text();
    ASSERT_EQ(c.bases.size(), cfg.nodes.size());
    for (size_t i = 0; i < c.bases.size(); ++i) {
      EXPECT_EQ(c.bases[i], cfg.nodes[i].base);
      EXPECT_EQ(c.bases[i], cfg.nodes[i].display);
    }
    EXPECT_EQ(c.user, cfg.nodes[0].user);
    EXPECT_EQ(c.password, cfg.nodes[0].password);
  }
}

TEST(ParseEsUrl, Tunables) {
  Config cfg;
  Status st = ParseEsUrl(
      "http://h:1?request_timeout_ms=1000&connect_timeout_ms=200&retry_deadline_ms=0&backoff_ms=50&backoff_max_ms=10"
      "&bulk_bytes=2048&inflight=16&gzip=true&tls_verify=0&ca_file=%2Fetc%2Fca.pem&api_key=a%3Db&on_malformed=deadletter",
      &cfg);
  ASSERT_TRUE(st.ok()) << st.text();
  const Options& o = cfg.options;
  EXPECT_EQ(1000, o.request_timeout_ms);
  EXPECT_EQ(200, o.connect_timeout_ms);
  EXPECT_EQ(0, o.retry_deadline_ms);
  EXPECT_EQ(50, o.backoff_ms);
  EXPECT_EQ(50, o.backoff_max_ms);  // raised to backoff_ms
  EXPECT_EQ(2048u, o.bulk_bytes);
  EXPECT_EQ(16, o.inflight);
  EXPECT_TRUE(o.gzip);
  EXPECT_FALSE(o.tls_verify);
  EXPECT_EQ("/etc/ca.pem", o.ca_file);
  EXPECT_EQ("a=b", o.api_key);
  EXPECT_EQ(MalformedPolicy::kDeadLetter, o.on_malformed);

  Config defaults;
  ASSERT_TRUE(ParseEsUrl("http://h", &defaults).ok());
  EXPECT_EQ(2, defaults.options.inflight);
  EXPECT_EQ(MalformedPolicy::kFail, defaults.options.on_malformed);
}

TEST(ParseEsUrl, Refusals) {
  struct Case {
    const char* url;
    const char* error_has;
  } cases[] = {
      {"", "es_url is empty"},
      {"   ", "es_url is empty"},
      {"host:9200", "has no scheme"},
      {"ftp://host", "has scheme ftp, expected http or https"},
      {"http://", "has no host"},
      {"http://:9200", "has no host"},
      {"http://user:pw@", "has no host"},
      {"http://host:0", "invalid port \"0\""},
      {"http://host:65536", "invalid port"},
      {"http://host:12ab", "invalid port"},
      {"http://host:", "invalid port \"\""},
      {"http://ho st:9200", "white space in its host"},
      {"http://a:9200,,http://b:9200", "empty node"},
      {"http://a:9200,", "empty node"},
      {"http://h?inflight=0", "inflight=0 is not a number from 1 to 16"},
      {"http://h?inflight=x", "inflight=x is not a number"},
      {"http://h?bulk_bytes=10", "bulk_bytes=10"},
      {"http://h?request_timeout_ms=99999999999999999999", "request_timeout_ms="},
      {"http://h?gzip=yes", "gzip=yes must be 1, 0, true or false"},
      {"http://h?on_malformed=skip", "on_malformed=skip must be fail or deadletter"},
      {"http://h?colour=blue", "unknown option \"colour\""},
      {"http://h?inflight=2&inflight=4", "has the option \"inflight\" more than once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Config cfg;
    cfg.options.inflight = 7;
    Status st = ParseEsUrl(c.url, &cfg);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(std::string::npos, st.text().find(c.error_has)) << st.text();
    EXPECT_EQ(7, cfg.options.inflight);  // nothing written on failure
  }
}

TEST(ParseEsUrl, RefusalsNeverCarryThePassword) {
  for (const char* url : {"ftp://user:s3cret@host", "http://user:s3cret@host:99999", "http://user:s3cret@ho st"}) {
    Config cfg;
    Status st = ParseEsUrl(url, &cfg);
    ASSERT_FALSE(st.ok()) << url;
    EXPECT_EQ(std::string::npos, st.text().find("s3cret")) << st.text();
  }
}

TEST(CheckIndexName, EngineRules) {
  for (const char* good : {"idx", "orders-2024.01", "a_b", "\xc3\xa9t\xc3\xa9"}) EXPECT_TRUE(CheckIndexName(good).ok()) << good;
  for (const char* bad : {"", ".", "..", "-x", "_x", "+x", "Upper", "a b", "a/b", "a*b", "a?b", "a\"b", "a<b", "a|b", "a,b",
                          "a#b", "a:b", "a\\b", "or\xff" "ders", "\xc3", "\xed\xa0\x80", "\xc0\xae"}) {
    EXPECT_FALSE(CheckIndexName(bad).ok()) << bad;
  }
  EXPECT_EQ("es_index \"or\\xffders\" is not valid UTF-8, which the engine refuses", CheckIndexName("or\xff" "ders").text());
  EXPECT_FALSE(CheckIndexName(std::string(256, 'a')).ok());
  EXPECT_TRUE(CheckIndexName(std::string(255, 'a')).ok());
}

TEST(MaskCredentials, PasswordsInUrlsAreReplaced) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://user:pw@host:9200", "http://user:***@host:9200"},
      {"node \"https://u:p@h/prefix\" failed", "node \"https://u:***@h/prefix\" failed"},
      {"http://a:1@h1,https://b:2@h2", "http://a:***@h1,https://b:***@h2"},
      {"http://user@host", "http://user@host"},
      {"http://host:9200/path?x=1", "http://host:9200/path?x=1"},
      {"no url here", "no url here"},
      {"", ""},
      {"http://u:p@h and http://v:q@g", "http://u:***@h and http://v:***@g"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, MaskCredentials(c.in)) << c.in;
}

// The README lists exactly the writer's tunables, each with its default as the table gives it; every
// default is a value its own tunable takes, and a value out of range is refused with the range.
TEST(Tunables, TheReadmeTableIsTheCodesTable) {
  std::ifstream in(std::string(EVENT_ES_SOURCE_DIR) + "/README.md");
  std::string line;
  while (std::getline(in, line) && line != "| parameter | meaning | default |") {
  }
  ASSERT_TRUE(std::getline(in, line));  // |---|---|---|
  std::vector<std::pair<std::string, std::string>> readme;
  while (std::getline(in, line) && line.rfind("| `", 0) == 0) {
    const size_t name_end = line.find('`', 3);
    std::string def = line.substr(line.rfind('|', line.size() - 2) + 1);
    def = def.substr(0, def.size() - 1);                              // the last cell, without its bar
    def.erase(std::remove(def.begin(), def.end(), '`'), def.end());  // `none` is none
    def.erase(0, def.find_first_not_of(' '));
    def.erase(def.find_last_not_of(' ') + 1);
    readme.emplace_back(line.substr(3, name_end - 3), def);
  }
  std::vector<std::pair<std::string, std::string>> table;
  for (const Tunable& t : Tunables()) table.emplace_back(t.name, t.shown_default);
  EXPECT_EQ(table, readme);

  for (const Tunable& t : Tunables()) {
    SCOPED_TRACE(t.name);
    Options o;
    if (t.default_value != nullptr) {
      EXPECT_TRUE(t.apply(t, t.default_value, &o).ok());
    }
    if (t.max > t.min) {
      const Status st = ApplyTunable(t.name, std::to_string(t.max + 1), &o);
      EXPECT_EQ("es_url option " + std::string(t.name) + "=" + std::to_string(t.max + 1) + " is not a number from " +
                    std::to_string(t.min) + " to " + std::to_string(t.max),
                st.text());
    }
  }
  const Options d = DefaultOptions();
  EXPECT_EQ(30000, d.request_timeout_ms);
  EXPECT_EQ(10485760u, d.bulk_bytes);
  EXPECT_TRUE(d.tls_verify);
  EXPECT_EQ(2, d.inflight);
}
