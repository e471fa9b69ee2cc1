#pragma once

namespace korvel {

// The application's root object. For now it is the program's entry alone: taking the data
// folder, refusing a second copy and running the event loop.
class KORVELApplicationDelegate final {
public:
    // The program's entry. Prefers the X11 platform when DISPLAY is set and QT_QPA_PLATFORM is
    // not, names the program ("app.korvel.Tessary"), takes ownership of the storage root before
    // anything touches it and, when that fails or a legacy copy runs, shows the launch-failure alert
    // and returns. Otherwise it answers activation requests of refused copies and runs the event
    // loop, holding the data folder until the loop ends. Returns the process's exit status: 0.
    static int main(int argc, char** argv);
};

}  // namespace korvel
