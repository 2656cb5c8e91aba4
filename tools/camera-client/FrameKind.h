#pragma once
// What a camera's picture shows: a live frame ('2vuy'), a status card
// ('BGRA' or '32ARGB'), or something else.

namespace velmo::camera {

enum class FrameKind { live, card, other };

}  // namespace velmo::camera
