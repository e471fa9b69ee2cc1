/*
 * Checks the two gates a model approval manifest passes: strict decoding of its JSON text, then a
 * cross-check of the decoded manifest against the model catalogue. The tables start from a
 * manifest derived from the fixture catalogue, alter one aspect of it and compare the name of the
 * outcome, where "ok" means nothing was refused. Malformed manifests stop at decoding, so the
 * cross-check table uses edits that still decode and are refused at the second gate.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Policy/PolicyFixtures.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// The document goes back to text first because the strict decoder takes text, so key sets, value
// types and value rules are judged on the same path as for a real file.
std::string decodeOutcome(const JSON& document) {
    return outcomeOf([&] { PublicModelApprovalManifestLoader::decodeStrictly(document.dump()); });
}

// Builds a new valid manifest on each call, so a change made for one row cannot reach another. An
// empty change gives the unaltered manifest, which the "valid" row uses.
JSON changed(std::function<void(JSON&)> change) {
    JSON document = approvalsJSON(policyCatalogue());
    change(document);
    return document;
}

}  // namespace

TEST(PublicModelApprovalManifestLoader, StrictDecoding) {
    struct Case { const char* name; JSON document; const char* outcome; };
    // Extra or missing keys, wrong types and broken value rules share one outcome; an unknown
    // disposition name comes out as "decoding" instead. The revision rows mark the limits: 40
    // characters pass, 39 and 41 do not, 'A' counts as a hex digit and 'g' does not. A blank
    // review version passes while a blank obligation is refused.
    const Case cases[] = {
        {"valid", changed([](JSON&) {}), "ok"},
        {"blank-only review version passes", changed([](JSON& d) { d["reviewVersion"] = " "; }), "ok"},
        {"upper-case revision decodes", changed([](JSON& d) { d["models"][0]["revision"] = std::string(40, 'A'); }), "ok"},
        {"empty obligations", changed([](JSON& d) { d["models"][0]["obligations"] = JSON::array(); }), "invalidApprovalManifest"},
        {"empty obligations of a commercial approval",
         changed([](JSON& d) {
             // The disposition changes too, to show that one without obligations in its name still
             // may not have an empty list.
             d["models"][1]["disposition"] = "commerciallyApproved";
             d["models"][1]["obligations"] = JSON::array();
         }),
         "invalidApprovalManifest"},
        {"blank obligation", changed([](JSON& d) { d["models"][0]["obligations"] = {"ok", " \n\t"}; }), "invalidApprovalManifest"},
        {"empty obligation", changed([](JSON& d) { d["models"][0]["obligations"] = {""}; }), "invalidApprovalManifest"},
        {"empty review version", changed([](JSON& d) { d["reviewVersion"] = ""; }), "invalidApprovalManifest"},
        {"schema 2", changed([](JSON& d) { d["schemaVersion"] = 2; }), "invalidApprovalManifest"},
        {"no models", changed([](JSON& d) { d["models"] = JSON::array(); }), "invalidApprovalManifest"},
        {"repeated id", changed([](JSON& d) { d["models"][1]["id"] = d["models"][0]["id"]; }), "invalidApprovalManifest"},
        {"39-character revision", changed([](JSON& d) { d["models"][0]["revision"] = std::string(39, 'a'); }), "invalidApprovalManifest"},
        {"41-character revision", changed([](JSON& d) { d["models"][0]["revision"] = std::string(41, 'a'); }), "invalidApprovalManifest"},
        {"letter beyond f", changed([](JSON& d) { d["models"][0]["revision"] = std::string(39, 'a') + "g"; }), "invalidApprovalManifest"},
        {"empty licence family", changed([](JSON& d) { d["models"][0]["licenceFamily"] = ""; }), "invalidApprovalManifest"},
        {"extra top-level key", changed([](JSON& d) { d["note"] = nullptr; }), "invalidApprovalManifest"},
        {"missing top-level key", changed([](JSON& d) { d.erase("reviewVersion"); }), "invalidApprovalManifest"},
        {"extra approval key", changed([](JSON& d) { d["models"][0]["note"] = "x"; }), "invalidApprovalManifest"},
        {"missing approval key", changed([](JSON& d) { d["models"][0].erase("licenceFamily"); }), "invalidApprovalManifest"},
        {"string flag", changed([](JSON& d) { d["commercialDistributionAuthorized"] = "false"; }), "invalidApprovalManifest"},
        {"fractional schema", changed([](JSON& d) { d["schemaVersion"] = 1.5; }), "invalidApprovalManifest"},
        {"number obligation", changed([](JSON& d) { d["models"][0]["obligations"] = {1}; }), "invalidApprovalManifest"},
        {"approval not an object", changed([](JSON& d) { d["models"][0] = "CM-FALLBACK-1"; }), "invalidApprovalManifest"},
        {"array at top", JSON::array(), "invalidApprovalManifest"},
        {"unknown disposition", changed([](JSON& d) { d["models"][0]["disposition"] = "approved"; }), "decoding"},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeOutcome(c.document), c.outcome) << c.name;
    // Cut-off text cannot be produced by dumping a document, so it is passed directly. It fails in
    // the parser, before the manifest rules apply.
    EXPECT_EQ(outcomeOf([] { PublicModelApprovalManifestLoader::decodeStrictly("{\"schemaVersion\":"); }), "parser");
}

TEST(PublicModelApprovalManifestLoader, DecodesEveryField) {
    const auto manifest = PublicModelApprovalManifestLoader::decodeStrictly(approvalsJSON(policyCatalogue()).dump());
    ASSERT_EQ(manifest.models.size(), 2u);
    EXPECT_EQ(manifest.reviewVersion, "review-1");
    EXPECT_EQ(manifest.models[1].id, "CM-GENERAL-1");
    EXPECT_EQ(manifest.models[1].disposition, PublicModelApproval::Disposition::engineeringCandidateWithObligations);
    // The round trip covers the fields not named above: a value lost or altered in decoding would
    // make the two documents differ.
    EXPECT_EQ(toJSON(manifest), approvalsJSON(policyCatalogue()));
    EXPECT_FALSE(authorizesCommercialDistribution(PublicModelApproval::Disposition::engineeringCandidate));
    EXPECT_TRUE(authorizesCommercialDistribution(PublicModelApproval::Disposition::commerciallyApprovedWithObligations));
}

TEST(PublicModelApprovalManifestLoader, CrossCheckAgainstTheCatalogue) {
    using Change = std::function<void(CuratedModelCatalogue&, JSON&)>;
    struct Case { const char* name; Change change; const char* outcome; };
    // Ids have to match in both directions, and the row with two approvals for two models shows
    // that equal counts are not enough. The rows that edit the catalogue show that an approval
    // does not help a model whose eligibility, commercial statement or missing revision rules it
    // out.
    const Case cases[] = {
        {"matching", [](CuratedModelCatalogue&, JSON&) {}, "ok"},
        {"upper-case approved revision",
         [](CuratedModelCatalogue&, JSON& a) { a["models"][0]["revision"] = std::string(40, 'A'); }, "unapprovedModel"},
        {"other revision", [](CuratedModelCatalogue&, JSON& a) { a["models"][1]["revision"] = std::string(40, 'b'); },
         "unapprovedModel"},
        {"approval without a model",
         [](CuratedModelCatalogue&, JSON& a) {
             JSON extra = a["models"][0];
             // The copy needs its own id, since a repeated one would already be refused as
             // "invalidApprovalManifest" while decoding. This leaves three approvals for two
             // models.
             extra["id"] = "CM-GHOST-1";
             a["models"].push_back(extra);
         },
         "unapprovedModel"},
        {"model without an approval", [](CuratedModelCatalogue&, JSON& a) { a["models"].erase(1); }, "unapprovedModel"},
        {"same count, other ids", [](CuratedModelCatalogue&, JSON& a) { a["models"][1]["id"] = "CM-OTHER-1"; },
         "unapprovedModel"},
        {"internal candidate",
         [](CuratedModelCatalogue& c, JSON&) { c.models[1].eligibility = CuratedModel::Eligibility::installableInternalCandidate; },
         "unapprovedModel"},
        {"non-commercial statement in mixed case",
         [](CuratedModelCatalogue& c, JSON&) { c.models[1].commercialUse = "Research only, Non-Commercial."; }, "unapprovedModel"},
        {"no revision in the catalogue", [](CuratedModelCatalogue& c, JSON&) { c.models[0].revision.reset(); },
         "unapprovedModel"},
    };
    for (const auto& c : cases) {
        auto catalogue = policyCatalogue();
        // Derived before the change runs, so an edit to the catalogue leaves the approvals as they
        // were.
        JSON approvals = approvalsJSON(catalogue);
        c.change(catalogue, approvals);
        EXPECT_EQ(outcomeOf([&] {
                      PublicModelApprovalManifestLoader::validate(
                          PublicModelApprovalManifestLoader::decodeStrictly(approvals.dump()), catalogue);
                  }),
                  c.outcome)
            << c.name;
    }
}
