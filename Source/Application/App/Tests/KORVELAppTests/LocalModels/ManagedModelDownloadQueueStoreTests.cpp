/*
 * Checks how the download queue is stored and which of its items survive a restore. The first two
 * tests work on the file: its exact written form, the round trip, and the contents that must read
 * as an empty queue instead of raising an error. The third needs no disk: it hands items, a
 * catalogue and two callbacks to restoredDownloadQueue and compares what is kept. Loading is thus
 * tested for form, and restoring for whether an item still fits the catalogue.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "KORVELTestSupport/TemporaryFolder.h"
#include "LocalModels/ManagedModelDownloadJournal.h"
#include "LocalModels/ManagedModelDownloadQueueStore.h"
#include "Support/ManagedModelFixture.h"

namespace korvel {
namespace {

using test::fixtureModel;

// The digest is taken from the model as it is at the time of the call, so an item stops matching
// if the model is changed afterwards. The model must have a revision and the id must parse as a
// UUID, since both results are dereferenced unchecked.
ManagedModelDownloadQueueItem itemFor(const CuratedModel& model, const char* id) {
    return {1,
            *UUID::parse(id),
            model.id,
            model.repository,
            *model.revision,
            ManagedModelDownloadJournal::manifestSHA256(model),
            "2025-01",
            test::fixtureDate("2025-06-01T09:15:30Z")};
}

TEST(ManagedModelDownloadQueueStoreTests, SavesSortedISODatesAndReadsTheItemsBackInOrder) {
    const test::TemporaryFolder folder;
    const std::filesystem::path root = folder / "Models";
    // CM-b comes before CM-a and the ids also descend, so a store that sorted its items would fail
    // the equality check below.
    const std::vector<ManagedModelDownloadQueueItem> items{itemFor(fixtureModel("CM-b"), "00000000-0000-4000-8000-000000000002"),
                                                           itemFor(fixtureModel("CM-a"), "00000000-0000-4000-8000-000000000001")};
    ManagedModelDownloadQueueStore::save(items, root);

    const std::string text = test::readFile(root / ".download-queue.json");
    // The ordered parser keeps the order of the file; the plain one would sort the keys itself and
    // prove nothing.
    const auto json = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& entry : json.items()) keys.push_back(entry.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"items", "schemaVersion"}));
    std::vector<std::string> itemKeys;
    for (const auto& entry : json["items"][0].items()) itemKeys.push_back(entry.key());
    EXPECT_EQ(itemKeys, (std::vector<std::string>{"acknowledgementVersion", "enqueuedAt", "id", "manifestSHA256", "modelID",
                                                  "repository", "revision", "schemaVersion"}));
    EXPECT_EQ(json["items"][0]["enqueuedAt"], "2025-06-01T09:15:30Z");
    EXPECT_EQ(json["schemaVersion"], 1);
    EXPECT_EQ(ManagedModelDownloadQueueStore::load(root), items);

    // Saving an empty queue writes a file with an empty list, which replaces the two earlier
    // items; the file is not removed.
    ManagedModelDownloadQueueStore::save({}, root);
    EXPECT_EQ(nlohmann::json::parse(test::readFile(root / ".download-queue.json")), nlohmann::json::parse(R"({"items":[],"schemaVersion":1})"));
}

TEST(ManagedModelDownloadQueueStoreTests, AMissingInvalidOrForeignFileIsAnEmptyQueue) {
    const test::TemporaryFolder folder;
    const std::filesystem::path root = folder.path();
    EXPECT_TRUE(ManagedModelDownloadQueueStore::load(root).empty());

    const CuratedModel model = fixtureModel("CM-a");
    ManagedModelDownloadQueueStore::save({itemFor(model, "00000000-0000-4000-8000-000000000001")}, root);
    const std::string valid = test::readFile(root / ".download-queue.json");
    ASSERT_EQ(ManagedModelDownloadQueueStore::load(root).size(), 1u);

    // Parses the valid text anew on each call, so every edit starts from a good file and changes
    // do not add up.
    auto edited = [&](auto change) {
        auto json = nlohmann::json::parse(valid);
        change(json);
        return json.dump();
    };
    // The last text is the valid file padded with spaces to 1,048,577 bytes, so only its size can
    // be the reason for refusing it.
    const std::string texts[] = {
        "",
        "not JSON",
        "[]",
        R"({"schemaVersion":1})",
        edited([](auto& json) { json["schemaVersion"] = 2; }),
        edited([](auto& json) { json["items"][0].erase("enqueuedAt"); }),
        edited([](auto& json) { json["items"][0]["enqueuedAt"] = 770000000; }),  // dates are ISO-8601 text
        edited([](auto& json) { json["items"][0]["id"] = "not a uuid"; }),
        valid + std::string(1048577 - valid.size(), ' '),
    };
    for (const std::string& text : texts) {
        test::writeFile(root / ".download-queue.json", text);
        EXPECT_TRUE(ManagedModelDownloadQueueStore::load(root).empty()) << text.substr(0, 200);
    }
    test::writeFile(root / ".download-queue.json", edited([](auto& json) { json["extra"] = true; json["items"][0]["note"] = "x"; }));
    EXPECT_EQ(ManagedModelDownloadQueueStore::load(root).size(), 1u) << "unknown keys are ignored";

    // The regular file has to go first, because a symlink cannot be created under a name that
    // exists. The link leads to valid text, so being a link is all that counts against it.
    std::filesystem::remove(root / ".download-queue.json");
    test::writeFile(folder / "other.json", valid);
    std::filesystem::create_symlink(folder / "other.json", root / ".download-queue.json");
    EXPECT_TRUE(ManagedModelDownloadQueueStore::load(root).empty());
}

TEST(ManagedModelDownloadQueueStoreTests, RestoreKeepsOnlyTheFirstSchemaOneItemOfEachModelThatStillHolds) {
    const CuratedModel a = fixtureModel("CM-a");
    const CuratedModel b = fixtureModel("CM-b");
    CuratedModel blocked = fixtureModel("CM-blocked");
    blocked.eligibility = CuratedModel::Eligibility::blockedPendingImmutableEvidence;
    const CuratedModel installed = fixtureModel("CM-installed");
    const CuratedModel e = fixtureModel("CM-e");
    const CuratedModel repository = fixtureModel("CM-repository");
    const CuratedModel revision = fixtureModel("CM-revision");
    CuratedModel licence = fixtureModel("CM-licence");
    const CuratedModel unacknowledged = fixtureModel("CM-unacknowledged");
    const CuratedModel unknown = fixtureModel("CM-unknown");

    // The copy keeps the old licence text for the queued item, while the catalogue gets the
    // amended one. Identifier, repository and revision still agree, which leaves the manifest
    // digest as the only difference.
    const CuratedModel licenceAsQueued = licence;
    licence.licence = "Apache-2.0 with amendments";
    // The unknown model is left out on purpose, so that its item finds no catalogue entry.
    const CuratedModelCatalogue catalogue =
        test::fixtureCatalogue({a, b, blocked, installed, e, repository, revision, licence, unacknowledged});

    ManagedModelDownloadQueueItem a1 = itemFor(a, "00000000-0000-4000-8000-0000000000a1");
    ManagedModelDownloadQueueItem a2 = itemFor(a, "00000000-0000-4000-8000-0000000000a2");
    // An older acknowledgement comes first and a current one second for the same model. The older
    // item still takes the model's place and then fails, so neither of the two is restored.
    ManagedModelDownloadQueueItem bOld = itemFor(b, "00000000-0000-4000-8000-0000000000b1");
    bOld.acknowledgementVersion = "2024-12";
    ManagedModelDownloadQueueItem b2 = itemFor(b, "00000000-0000-4000-8000-0000000000b2");
    ManagedModelDownloadQueueItem e1 = itemFor(e, "00000000-0000-4000-8000-0000000000e1");
    // An item of another schema is passed over before it can take the model's place, unlike the
    // outdated one for CM-b, so e2 counts as the first for CM-e.
    e1.schemaVersion = 2;
    ManagedModelDownloadQueueItem e2 = itemFor(e, "00000000-0000-4000-8000-0000000000e2");
    ManagedModelDownloadQueueItem otherRepository = itemFor(repository, "00000000-0000-4000-8000-000000000001");
    otherRepository.repository = "example/fork";
    ManagedModelDownloadQueueItem otherRevision = itemFor(revision, "00000000-0000-4000-8000-000000000002");
    otherRevision.revision = std::string(40, 'f');
    const ManagedModelDownloadQueueItem oldDigest = itemFor(licenceAsQueued, "00000000-0000-4000-8000-000000000003");
    const ManagedModelDownloadQueueItem notOnRecord = itemFor(unacknowledged, "00000000-0000-4000-8000-000000000004");
    const ManagedModelDownloadQueueItem notInCatalogue = itemFor(unknown, "00000000-0000-4000-8000-000000000005");
    const ManagedModelDownloadQueueItem blockedItem = itemFor(blocked, "00000000-0000-4000-8000-000000000006");
    const ManagedModelDownloadQueueItem installedItem = itemFor(installed, "00000000-0000-4000-8000-000000000007");

    std::set<std::string> askedForTerms;
    const auto restored = ManagedModelDownloadQueueStore::restoredDownloadQueue(
        {a1, a2, bOld, b2, e1, e2, otherRepository, otherRevision, oldDigest, notOnRecord, notInCatalogue, blockedItem, installedItem},
        catalogue, [](const CuratedModel& model) { return model.id == "CM-installed"; },
        [&](const CuratedModel& model) {
            // Records who is asked, so that the test can check the order of the rules as well as
            // their result.
            askedForTerms.insert(model.id);
            return model.id != "CM-unacknowledged";
        });

    // a1 wins over its duplicate a2, and e2 stands because e1 does not count. The other items each
    // fail a rule or, like b2, come after an earlier item of their model.
    EXPECT_EQ(restored, (std::vector<ManagedModelDownloadQueueItem>{a1, e2}));
    // The terms are looked up last, only for items that passed everything else.
    EXPECT_EQ(askedForTerms, (std::set<std::string>{"CM-a", "CM-e", "CM-unacknowledged"}));
}

}  // namespace
}  // namespace korvel
