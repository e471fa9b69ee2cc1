/*
 * Converts a build profile to and from JSON for any type that has the seven members used below.
 * The strict loaders compare a document's key set with the list first and decode afterwards, so a
 * new field has to go into the list, the encoder and the decoder together.
 */
#pragma once

// The JSON form shared by the public and the development build profile: the same seven keys.

#include <initializer_list>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel::buildProfileCoding {

// The variable has static storage, and so does the array behind it, so the list can be passed on
// by value.
inline const std::initializer_list<std::string_view> keys = {
    "schemaVersion",        "profile",           "policyVersion", "featureCatalogueSHA256",
    "modelCatalogueSHA256", "modelApprovalsSHA256", "distributionAuthorized"};

template <class Profile>
JSON encode(const Profile& profile) {
    return JSONObjectWriter()
        .field("schemaVersion", profile.schemaVersion)
        .field("profile", profile.profile)
        .field("policyVersion", profile.policyVersion)
        .field("featureCatalogueSHA256", profile.featureCatalogueSHA256)
        .field("modelCatalogueSHA256", profile.modelCatalogueSHA256)
        .field("modelApprovalsSHA256", profile.modelApprovalsSHA256)
        .field("distributionAuthorized", profile.distributionAuthorized)
        .take();
}

template <class Profile>
void decode(const JSON& json, Profile& out) {
    const JSONObjectReader reader(json);
    // Fields go into a local that is moved out at the end, so a read that throws leaves the
    // caller's object unchanged.
    Profile profile;
    reader.required("schemaVersion", profile.schemaVersion);
    reader.required("profile", profile.profile);
    reader.required("policyVersion", profile.policyVersion);
    reader.required("featureCatalogueSHA256", profile.featureCatalogueSHA256);
    reader.required("modelCatalogueSHA256", profile.modelCatalogueSHA256);
    reader.required("modelApprovalsSHA256", profile.modelApprovalsSHA256);
    reader.required("distributionAuthorized", profile.distributionAuthorized);
    out = std::move(profile);
}

}  // namespace korvel::buildProfileCoding
