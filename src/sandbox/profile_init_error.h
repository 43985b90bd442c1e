#pragma once
// Why a sandbox profile could not be initialised. No variant ever carries the token.

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "sandbox/topic_mapping.h"

struct ProfileInitError {
    enum class Kind { Topic, InvalidClientId, EmptyToken, InvalidToken, CredentialExists, Write };
    Kind kind;
    std::optional<TopicError> topic;  // Topic
    std::string subject;              // the client id, or the path as shown
    std::string system_error;         // Write

    static ProfileInitError from_topic(TopicError error);
    static ProfileInitError invalid_client_id(std::string client_id);
    static ProfileInitError credential_exists(const std::filesystem::path& credential_file);
    // `code` is the errno value of the failed operation.
    static ProfileInitError write(const std::filesystem::path& path, int code);

    std::string message() const;
};
