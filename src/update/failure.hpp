#pragma once
// How an update step that could not finish ends: the sentence the player reads and the technical
// cause, which tests and the tools read and the player never sees.
#include <expected>
#include <string>
#include <utility>

#include "update/sentences.hpp"

namespace zorvan::update {

struct Failure {
    Sentence sentence;
    std::string reason;
};

template <class T>
using Result = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(Sentence sentence, std::string reason) {
    return std::unexpected(Failure{sentence, std::move(reason)});
}

}  // namespace zorvan::update
