#pragma once

#include <optional>
#include <string>

#include "KORVELCore/Foundation/Date.h"

namespace korvel {

// Where one catalogue model stands: installed, downloading, waiting to resume, paused, failed or
// not installed. Plain value; any thread.
//
// Outside `downloading` the fraction is the resumable share of the bytes kept in staging (at
// most 0.999), or 0 when there is none. Two states are equal when they are the same case with
// equal payloads: fractions and instants compared exactly, messages as texts.
class LocalModelState {
public:
    enum class Case { downloading, waitingForNetwork, retryScheduled, paused, failed, notInstalled, installed };

    // The installation runs; `fraction` of the declared bytes is done, 0 to 1.
    static LocalModelState downloading(double fraction) { return {Case::downloading, fraction, {}, {}}; }
    // Interrupted; waits for the network or for the automatic resume to be scheduled.
    static LocalModelState waitingForNetwork(double fraction) { return {Case::waitingForNetwork, fraction, {}, {}}; }
    // An automatic resume is scheduled for `at`.
    static LocalModelState retryScheduled(double fraction, Date at) { return {Case::retryScheduled, fraction, at, {}}; }
    // Stopped by the user, or automatic resume is off.
    static LocalModelState paused(double fraction) { return {Case::paused, fraction, {}, {}}; }
    // The last installation failed with this user-facing message.
    static LocalModelState failed(std::string message) { return {Case::failed, 0, {}, std::move(message)}; }
    static LocalModelState notInstalled() { return {Case::notInstalled, 0, {}, {}}; }
    // The exact approved revision is installed.
    static LocalModelState installed() { return {Case::installed, 0, {}, {}}; }

    Case kind() const { return case_; }
    // The fraction of the four cases that carry one; none otherwise.
    std::optional<double> fraction() const;
    // The instant of `retryScheduled`; none otherwise.
    std::optional<Date> retryDate() const;
    // The message of `failed`; empty otherwise.
    const std::string& message() const { return message_; }

    friend bool operator==(const LocalModelState& a, const LocalModelState& b);

private:
    LocalModelState(Case kind, double fraction, Date retryDate, std::string message)
        : case_(kind), fraction_(fraction), retryDate_(retryDate), message_(std::move(message)) {}

    Case case_;
    double fraction_;
    Date retryDate_;
    std::string message_;
};

}  // namespace korvel
