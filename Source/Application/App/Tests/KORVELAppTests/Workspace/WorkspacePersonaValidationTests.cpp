/*
 * Checks when a workspace still accepts the persona captured in a request snapshot for a given
 * session. Each snapshot is built from a catalogue model, a persona builder and an optional
 * friendly name, then put to personaSnapshotIsValid with a session id. One test walks a table of
 * session characters and snapshots, while the other keeps a snapshot fixed and changes the
 * catalogue under it. The answer depends on the sessions and catalogue at the time of the call, so
 * both are changed between calls.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Sessions/KORVELPersonaSnapshot.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::sampleSession;
using Character = std::optional<KORVELCompanionCharacter>;
using Builder = std::function<std::optional<KORVELPersonaSnapshot>(const CuratedModel&, const std::optional<std::string>&)>;

class WorkspacePersonaValidationTests : public ::testing::Test, public test::WorkspaceFixture {
protected:
    // A snapshot for `model` carrying the persona that `build` gives for it and `name`.
    static KORVELRequestSnapshot snapshotFor(const CuratedModel& model, const Builder& build, std::optional<std::string> name) {
        KORVELRequestSnapshot snapshot;
        snapshot.requestID = UUID::random();
        snapshot.modelID = model.id;
        // A missing revision becomes an empty string, so the snapshot can't tell the two apart.
        snapshot.modelRevision = model.revision.value_or("");
        // An empty builder leaves the persona unset, as the `none` rows need. This must come
        // before the move below, because the builder reads `name` by reference.
        if (build) snapshot.persona = build(model, name);
        snapshot.userFriendlyName = std::move(name);
        return snapshot;
    }
};

TEST_F(WorkspacePersonaValidationTests, ThePersonaMustStillBeTheOneTheSessionWouldUse) {
    const CuratedModel model = localModels->addInstalled("CM-a", "rev-1");
    // A local copy with the same id, so the catalogue itself stays at rev-1.
    CuratedModel otherRevision = model;
    otherRevision.revision = "rev-0";
    const std::optional<std::string> ada = "Ada";
    const Builder none;
    const Builder korvel = &KORVELPersonaSnapshot::korvel, tarin = &KORVELPersonaSnapshot::tarin, nyla = &KORVELPersonaSnapshot::nyla,
                  mireo = &KORVELPersonaSnapshot::mireo, personalised = &KORVELPersonaSnapshot::personalisedSession;
    struct Row {
        const char* name;
        Character character;
        KORVELRequestSnapshot snapshot;
        bool valid;
    };
    // Works on its own copy, after the persona was built from the unedited values; that is how a
    // row makes the two disagree.
    auto edited = [](KORVELRequestSnapshot snapshot, const std::function<void(KORVELRequestSnapshot&)>& edit) {
        edit(snapshot);
        return snapshot;
    };
    const std::vector<Row> rows = {
        {"no persona, no name", std::nullopt, snapshotFor(model, none, std::nullopt), true},
        {"no persona with a name", std::nullopt, snapshotFor(model, none, ada), false},
        {"personalised session", std::nullopt, snapshotFor(model, personalised, ada), true},
        {"korvel", KORVELCompanionCharacter::korvel, snapshotFor(model, korvel, ada), true},
        {"tarin", KORVELCompanionCharacter::tarin, snapshotFor(model, tarin, std::nullopt), true},
        {"oska with nyla", KORVELCompanionCharacter::oska, snapshotFor(model, nyla, ada), true},
        {"oska with mireo", KORVELCompanionCharacter::oska, snapshotFor(model, mireo, ada), true},
        {"oska refuses korvel", KORVELCompanionCharacter::oska, snapshotFor(model, korvel, ada), false},
        {"korvel set after a personalised snapshot", KORVELCompanionCharacter::korvel, snapshotFor(model, personalised, ada), false},
        {"Client snapshot", KORVELCompanionCharacter::korvel, edited(snapshotFor(model, korvel, ada), [](auto& s) {
             s.provider = KORVELProviderRequestIdentity{};
         }), false},
        {"persona of another revision", KORVELCompanionCharacter::korvel, edited(snapshotFor(otherRevision, korvel, ada), [](auto& s) {
             // Brings the request's revision back in line with the catalogue, leaving only the
             // persona built from rev-0 out of step.
             s.modelRevision = "rev-1";
         }), false},
        {"friendly name changed since", KORVELCompanionCharacter::korvel, edited(snapshotFor(model, korvel, ada), [](auto& s) {
             s.userFriendlyName = "Grace";
         }), false},
        {"friendly name removed since", KORVELCompanionCharacter::korvel, edited(snapshotFor(model, korvel, ada), [](auto& s) {
             s.userFriendlyName.reset();
         }), false},
        {"model no longer in the catalogue", KORVELCompanionCharacter::korvel, edited(snapshotFor(model, korvel, ada), [](auto& s) {
             s.modelID = "CM-gone";
             // Both ids change together, so the row doesn't fail merely because request and
             // persona name different models.
             if (s.persona) s.persona->modelID = "CM-gone";
         }), false},
    };
    auto& m = make();
    for (const Row& row : rows) {
        KORVELSession session = sampleSession("S", Date{1});
        session.companionCharacter = row.character;
        onMain([&] {
            m.sessions.set({session});
            EXPECT_EQ(m.personaSnapshotIsValid(row.snapshot, session.id), row.valid) << row.name;
        });
    }
    onMain([&] {
        // The last row's session, set to korvel, is still in place and would accept this snapshot,
        // so only the unknown id can cause the refusal.
        EXPECT_FALSE(m.personaSnapshotIsValid(snapshotFor(model, korvel, ada), UUID::random())) << "unknown Session";
    });
}

TEST_F(WorkspacePersonaValidationTests, ACatalogueEntryWithoutRevisionNeverMatches) {
    const CuratedModel model = localModels->addInstalled("CM-a", "rev-1");
    const KORVELRequestSnapshot snapshot = snapshotFor(model, &KORVELPersonaSnapshot::korvel, std::nullopt);
    // The snapshot was taken while the entry still had rev-1; only the catalogue loses its
    // revision here.
    localModels->catalogueValue->models.front().revision.reset();
    KORVELSession session = sampleSession("S", Date{1});
    session.companionCharacter = KORVELCompanionCharacter::korvel;
    auto& m = make();
    onMain([&] {
        m.sessions.set({session});
        EXPECT_FALSE(m.personaSnapshotIsValid(snapshot, session.id));
        // The same snapshot becomes valid again, which ties the refusal above to the missing
        // revision alone.
        localModels->catalogueValue->models.front().revision = "rev-1";
        EXPECT_TRUE(m.personaSnapshotIsValid(snapshot, session.id));
        localModels->catalogueValue.reset();
        EXPECT_FALSE(m.personaSnapshotIsValid(snapshot, session.id)) << "no catalogue";
    });
}

}  // namespace
}  // namespace korvel
