// Workflows from scan to exported report, through the command dispatch.
#include <thread>

#include "handlers/reports.hpp"
#include "server/handlers_catalogue/catalogue_fixture.hpp"

namespace tarnwell::server::testing {
namespace {
using nlohmann::json;

class WorkflowTest : public CatalogueTest {
 protected:
  // Counts in the table itself, so a duplicate row shows even if the commands would return just
  // one of them.
  std::int64_t rows(const std::string& session) {
    auto g = db_->lock();
    return *g->query_one("SELECT COUNT(*) FROM workflows WHERE scan_session_id = ?1", {session})->i64(0);
  }
};

// Listed in stage order: the index is the position that the transition test compares.
const char* kStages[] = {"scanning",          "review_findings", "apply_masking", "vault_review",
                         "generating_report", "report_ready",    "exported"};
// The names used in error texts, in the same order as kStages. Both arrays must change together,
// since one index reads both.
const char* kNames[] = {"Scanning",         "ReviewFindings", "ApplyMasking", "VaultReview",
                        "GeneratingReport", "ReportReady",    "Exported"};

TEST_F(WorkflowTest, OneWorkflowPerSessionAndItsFreshShape) {
  auto w = ok("create_workflow", {{"scanSessionId", "s-1"}});
  EXPECT_EQ(w["stage"], "scanning");
  EXPECT_EQ(w["vault_entry_ids"], json::array());
  // Values not yet set are left out of the reply and not sent as null.
  EXPECT_FALSE(w.contains("proposed_masking_json"));
  EXPECT_FALSE(w.contains("report_id"));
  EXPECT_EQ(w["correlation_id"], w["id"]);
  // 36 characters is the length of a UUID in its hyphenated text form.
  EXPECT_EQ(w["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(w["created_at"], w["updated_at"]);
  EXPECT_TRUE(w["created_at"].get<std::string>().ends_with("+00:00"));
  // A second create for the same session returns the stored workflow unchanged, timestamps
  // included. It also uses the snake_case argument name.
  EXPECT_EQ(ok("create_workflow", {{"scan_session_id", "s-1"}}), w);
  EXPECT_EQ(rows("s-1"), 1);
  EXPECT_EQ(ok("get_workflow", {{"id", w["id"]}}), w);
  // An unknown id gives null here, whereas advancing an unknown id is an error.
  EXPECT_EQ(ok("get_workflow", {{"id", "nope"}}), nullptr);
  // An empty session id is accepted as a value; just a missing or wrongly typed one is refused.
  EXPECT_EQ(ok("create_workflow", {{"scanSessionId", ""}})["scan_session_id"], "");

  // Two calls at once still make one.
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and the vector is not
  // reallocated under them.
  std::vector<json> got(6);
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] { got[i] = *run("create_workflow", {{"scanSessionId", "s-par"}}); });
  // The results may be read only after the joins, when no thread is writing any more.
  for (auto& t : threads) t.join();
  EXPECT_EQ(rows("s-par"), 1);
  for (const auto& g : got) EXPECT_EQ(g["id"], got[0]["id"]);
}

// A workflow may stay where it is or move forward by any distance, but not back. Of the 49 pairs
// 28 are allowed and 21 refused.
TEST_F(WorkflowTest, MovesFollowTheStageOrderInEveryPair) {
  for (int from = 0; from < 7; ++from)
    for (int to = 0; to < 7; ++to) {
      // The session name holds both indexes, such as "m31", so each pair starts from a workflow of
      // its own.
      auto w = ok("create_workflow", {{"scanSessionId", "m" + std::to_string(from) + std::to_string(to)}});
      // The starting stage is written straight into the table, so the setup does not depend on the
      // transitions being tested.
      sql("UPDATE workflows SET stage = ?1 WHERE id = ?2", {kStages[from], w["id"].get<std::string>()});
      auto r = run("advance_workflow", {{"id", w["id"]}, {"stage", kStages[to]}});
      const bool allowed = to >= from || to == 6;
      EXPECT_EQ(r.ok(), allowed) << kStages[from] << " -> " << kStages[to];
      if (!allowed) {
        // From 3 to 1 the text reads "Illegal workflow transition: VaultReview → ReviewFindings
        // (backward)".
        EXPECT_EQ(r.error(), std::string("Illegal workflow transition: ") + kNames[from] + " → " +
                                 kNames[to] + " (backward)");
      } else {
        EXPECT_EQ((*r)["stage"], kStages[to]);
      }
    }
}

// An optional value of the wrong type is ignored: the move succeeds and the stored value stays.
TEST_F(WorkflowTest, OptionalValuesApplyOnlyWithTheRightType) {
  auto w = ok("create_workflow", {{"scanSessionId", "s"}});
  auto id = w["id"];
  // The masking text is stored without being parsed, so "not json" comes back as it was. An empty
  // report id is kept as a value.
  auto a = ok("advance_workflow", {{"id", id},
                                   {"stage", "apply_masking"},
                                   {"proposedMaskingJson", "not json"},
                                   {"vaultEntryIds", {"v1"}},
                                   {"reportId", ""}});
  EXPECT_EQ(a["proposed_masking_json"], "not json");
  EXPECT_EQ(a["vault_entry_ids"], json{"v1"});
  EXPECT_EQ(a["report_id"], "");
  // The last value is the array ["ok", 1]. One element that is not a string rejects the whole
  // list, so "ok" is not taken over.
  for (json bad : {json("v2"), json(3), json(nullptr), json{"ok", 1}}) {
    auto b = ok("advance_workflow",
                {{"id", id}, {"stage", "apply_masking"}, {"vaultEntryIds", bad}, {"reportId", 7}});
    EXPECT_EQ(b["vault_entry_ids"], json{"v1"}) << bad.dump();
    EXPECT_EQ(b["report_id"], "");
  }
  // An empty array has the right type and therefore clears the list, while the masking text, which
  // is not sent, is left alone.
  auto cleared =
      ok("advance_workflow", {{"id", id}, {"stage", "apply_masking"}, {"vaultEntryIds", json::array()}});
  EXPECT_EQ(cleared["vault_entry_ids"], json::array());
  EXPECT_EQ(cleared["proposed_masking_json"], "not json");

  // A move to the same stage puts the workflow first in the list.
  ok("create_workflow", {{"scanSessionId", "other"}});
  // Backdating the row puts it behind the other one for certain, without relying on the clock
  // moving between two quick calls.
  sql("UPDATE workflows SET updated_at = '2000-01-01T00:00:00+00:00' WHERE id = ?1", {id.get<std::string>()});
  EXPECT_NE(ok("list_workflows")[0]["id"], id);
  ok("advance_workflow", {{"id", id}, {"stage", "apply_masking"}});
  EXPECT_EQ(ok("list_workflows")[0]["id"], id);
}

// An unreadable entry list falls back to an empty one, but an unknown stage is an error, since
// there is no stage to fall back on.
TEST_F(WorkflowTest, StoredRowsThatDoNotReadAreReportedNotGuessed) {
  auto w = ok("create_workflow", {{"scanSessionId", "s"}});
  const std::string id = w["id"];
  sql("UPDATE workflows SET vault_entry_ids = 'oops' WHERE id = ?1", {id});
  EXPECT_EQ(ok("get_workflow", {{"id", id}})["vault_entry_ids"], json::array());
  sql("UPDATE workflows SET stage = 'bogus' WHERE id = ?1", {id});
  EXPECT_EQ(err("get_workflow", {{"id", id}}),
            "get workflow failed: unknown workflow stage in stored row: \"bogus\"");
  // One unreadable row fails the whole list instead of being dropped from it.
  EXPECT_EQ(err("list_workflows", json::object()),
            "collect workflows failed: unknown workflow stage in stored row: \"bogus\"");
  // Advancing wraps the read error in its "not found" text although the row exists; the reason
  // follows after the colon.
  EXPECT_EQ(err("advance_workflow", {{"id", id}, {"stage", "exported"}}),
            "workflow " + id + " not found: unknown workflow stage in stored row: \"bogus\"");
  // The unreadable workflow is not shadowed by a second one.
  EXPECT_TRUE(err("create_workflow", {{"scanSessionId", "s"}}).starts_with("get workflow failed: "));
  // The failed create must not have added a row beside the unreadable one.
  EXPECT_EQ(rows("s"), 1);
}

TEST_F(WorkflowTest, BadArgumentsGiveTheirTexts) {
  // The id is checked before the stage, and the stage name before the lookup: "Scanning" is
  // rejected as unknown although no workflow x exists. Stage arguments must use the lower-case
  // form.
  const std::tuple<const char*, json, std::string> cases[] = {
      {"create_workflow", json::object(), "scanSessionId required"},
      {"create_workflow", {{"scanSessionId", 5}}, "scanSessionId required"},
      {"get_workflow", {{"id", nullptr}}, "id required"},
      {"advance_workflow", {{"stage", "exported"}}, "id required"},
      {"advance_workflow", {{"id", "x"}}, "stage required"},
      {"advance_workflow", {{"id", "x"}, {"stage", 3}}, "stage required"},
      {"advance_workflow", {{"id", "x"}, {"stage", "Scanning"}}, "Unknown workflow stage: Scanning"},
      {"advance_workflow",
       {{"id", "x"}, {"stage", "exported"}},
       "workflow x not found: Query returned no rows"},
  };
  for (const auto& [cmd, args, expected] : cases) EXPECT_EQ(err(cmd, args), expected) << cmd << args.dump();
  EXPECT_EQ(run("create_workflow", nullptr).error(), "scanSessionId required");
  // None of the refused calls may leave a workflow behind.
  EXPECT_EQ(ok("list_workflows"), json::array());
}

}  // namespace
}  // namespace tarnwell::server::testing
