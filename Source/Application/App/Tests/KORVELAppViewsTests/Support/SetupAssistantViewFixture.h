#pragma once

#include <gtest/gtest.h>

#include <QLocale>
#include <QSize>
#include <QTest>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/ScriptedLocalModelLibrary.h"
#include "Support/ScriptedRuntimeServing.h"
#include "Support/SetupWorkspace.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Setup/KORVELSetupAssistantView.h"
#include "Views/Shell/QtMainExecutor.h"

namespace korvel::test {

// The setup assistant in a themed window, en_US, over a real workspace of a 16 GiB machine whose
// Local model library is scripted (`library`) and whose one shared runtime is `runtime`.
class SetupAssistantViewFixture : public ::testing::Test {
protected:
    static constexpr std::uint64_t machineBytes = 16ULL << 30;

    QtMainExecutor executor;
    TemporaryFolder folder;
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    std::shared_ptr<ScriptedLocalModelLibrary> library = std::make_shared<ScriptedLocalModelLibrary>(executor);
    std::shared_ptr<ScriptedRuntimeServing> runtime = std::make_shared<ScriptedRuntimeServing>();
    KORVELAppearanceCoordinator appearance{defaults};
    KORVELSetupAssistantCoordinator coordinator{executor, defaults};
    std::unique_ptr<WorkspaceModel> workspace;
    std::unique_ptr<QWidget> window;
    KORVELSetupAssistantView* view = nullptr;
    QLocale previousLocale;

    SetupAssistantViewFixture() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    ~SetupAssistantViewFixture() override {
        window.reset();
        QTest::qWait(10);
        workspace.reset();
        QLocale::setDefault(previousLocale);
    }

    // Opens the assistant on `initial` in a window of `size`, over `models` (the scripted library
    // when none); `adjust` may change what the assistant is given. With `viewsAppearance` the
    // assistant's own pages write to the fixture's appearance coordinator.
    KORVELSetupAssistantView& openAssistant(KORVELSetupStep initial, QSize size, std::shared_ptr<LocalModelLibrary> models = nullptr,
                                            const std::function<void(SetupAssistantModel::Inputs&)>& adjust = {},
                                            bool viewsAppearance = false) {
        WorkspaceModel::Collaborators c =
            setupWorkspaceCollaborators(defaults, models ? std::move(models) : library, machineBytes, executor);
        c.runtimeClient = runtime;
        workspace = std::make_unique<WorkspaceModel>(executor, std::move(c));
        workspace->featureCatalogue.set(localInferenceFeatureCatalogue());
        workspace->buildProfile.set(TessaryDevelopmentBuildProfile{});
        SetupAssistantModel::Inputs inputs;
        inputs.coordinator = &coordinator;
        inputs.workspace = workspace.get();
        inputs.defaults = defaults;
        inputs.initialStep = initial;
        if (adjust) adjust(inputs);
        view = new KORVELSetupAssistantView(executor, std::move(inputs), viewsAppearance ? &appearance : nullptr);
        window = std::make_unique<KORVELThemedRoot>(appearance, true, view);
        window->resize(size);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        QTest::qWait(20);
        return *view;
    }
};

}  // namespace korvel::test
