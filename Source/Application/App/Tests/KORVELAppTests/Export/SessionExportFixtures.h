#pragma once

// Sessions the Session export's document tests render, and the folder of their expected files.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELSession.h"

namespace korvel::test {

inline std::filesystem::path sessionExportFixture(const std::string& name) {
    // CTest names the source tree; a test binary started by hand finds the folder beside this file.
    if (const char* source = std::getenv("KORVEL_TEST_SOURCE_DIR")) {
        return std::filesystem::path(source) / "Source/Application/App/Tests/KORVELAppTests/Export/Fixtures/SessionExport" / name;
    }
    return std::filesystem::path(__FILE__).parent_path() / "Fixtures/SessionExport" / name;
}

inline Date exportFixtureDate(const char* text) { return *Date::parseISO8601(text); }

inline const Date sessionExportTime = exportFixtureDate("2025-06-01T09:15:30.250Z");

inline KORVELTurn exportFixtureTurn(const char* id, KORVELTurnRole role, KORVELTurnState state, std::string modelID, Date createdAt) {
    KORVELTurn turn;
    turn.id = *UUID::parse(id);
    turn.requestID = *UUID::parse("0000AAAA-1111-4222-8333-444455556666");
    turn.role = role;
    turn.state = state;
    turn.modelID = std::move(modelID);
    turn.modelRevision = "0123abcd";
    turn.createdAt = createdAt;
    return turn;
}

// An assistant turn that kept its raw output and split it into reasoning and answer; its export
// text is the raw output when `includeReasoning`, otherwise the answer.
inline KORVELTurn reasoningTurn(const char* id, bool includeReasoning, const std::string& reasoning, const std::string& answer,
                                Date createdAt) {
    KORVELTurn turn = exportFixtureTurn(id, KORVELTurnRole::assistant, KORVELTurnState::completed, "org/model-4bit", createdAt);
    turn.reasoningPresentation = KORVELReasoningPresentationSnapshot{};
    turn.reasoningPresentation->enabled = true;
    turn.reasoningPresentation->includeReasoningInExports = includeReasoning;
    turn.reasoningSegments = std::vector<KORVELReasoningSegment>{{KORVELReasoningSegmentKind::reasoning, reasoning},
                                                                 {KORVELReasoningSegmentKind::answer, answer}};
    turn.rawModelOutput = "<think>" + reasoning + "</think>" + answer;
    turn.text = answer;
    turn.completedAt = createdAt.addingSeconds(2.5);
    return turn;
}

// A Session in the Notebook "Work" with NYLA as its companion and four turns: a user turn holding
// a fence of its own, an assistant turn still streaming with no text yet, one exported with its
// reasoning (which holds four backquotes) and one exported with its final answer only.
inline KORVELSession sessionExportFixtureSession() {
    KORVELSession session;
    session.id = *UUID::parse("0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B");
    session.title = "Plan <b>&\"'";
    session.createdAt = exportFixtureDate("2025-05-30T08:00:00.125Z");
    session.updatedAt = exportFixtureDate("2025-05-31T18:45:10.500Z");
    session.projectID = *UUID::parse("11111111-2222-4333-8444-555555555555");
    session.companionCharacter = KORVELCompanionCharacter::oska;

    KORVELTurn question = exportFixtureTurn("A1A1A1A1-0000-4000-8000-000000000001", KORVELTurnRole::user, KORVELTurnState::completed,
                                            "org/model-4bit", exportFixtureDate("2025-05-31T18:40:00.001Z"));
    question.text = "Explain this block:\n```\nlet x = 1\n```";
    question.completedAt = question.createdAt;
    KORVELTurn streaming = exportFixtureTurn("A1A1A1A1-0000-4000-8000-000000000002", KORVELTurnRole::assistant,
                                             KORVELTurnState::streaming, "m&1", exportFixtureDate("2025-05-31T18:40:01.999Z"));
    session.turns = {question, streaming,
                     reasoningTurn("A1A1A1A1-0000-4000-8000-000000000003", true, "Weigh ```` first.", "It binds x.",
                                   exportFixtureDate("2025-05-31T18:41:00.000Z")),
                     reasoningTurn("A1A1A1A1-0000-4000-8000-000000000004", false, "Hidden thought.", "Final answer only.",
                                   exportFixtureDate("2025-05-31T18:42:00.000Z"))};
    return session;
}

}  // namespace korvel::test
