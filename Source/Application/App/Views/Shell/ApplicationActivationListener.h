#pragma once

#include <QObject>

#include <filesystem>
#include <memory>
#include <string>

namespace korvel {

// The owning copy's end of activation: listens on the storage root's activation socket and emits
// `activationRequested` once for every request that a process of this user sends with this
// copy's identifier. Reads at most the message limit from a connection and gives each one a
// short time; anything else is dropped unheard. Main thread only; the copy must own the root
// (the socket of a copy that died is replaced). The socket file goes with the listener.
class ApplicationActivationListener final : public QObject {
    Q_OBJECT

public:
    static constexpr int connectionTimeoutMilliseconds = 2000;
    static constexpr int maximumPendingConnections = 8;

    // Throws IPCError when the socket cannot be set up (no runtime folder, say).
    ApplicationActivationListener(const std::filesystem::path& root, std::string bundleIdentifier, QObject* parent = nullptr);
    ~ApplicationActivationListener() override;

    const std::filesystem::path& socketPath() const;

signals:
    void activationRequested();

private:
    struct State;
    void acceptConnections();
    std::unique_ptr<State> state_;
};

}  // namespace korvel
