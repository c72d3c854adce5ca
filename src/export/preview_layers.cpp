#include "export/preview_layers.hpp"

#include <cassert>
#include <span>
#include <utility>

namespace korvath {

PreviewLayerDrawing::PreviewLayerDrawing(std::vector<PreviewFrame> frames, Workers& workers,
                                         std::size_t max_waiting_bytes)
    : frames_(std::move(frames)), workers_(workers), max_waiting_bytes_(max_waiting_bytes) {
    layers_.reserve(frames_.size());
    for (std::size_t k = 0; k < frames_.size(); ++k) layers_.push_back(empty_preview_layer());
}

PreviewLayerDrawing::~PreviewLayerDrawing() {
    {
        // What waits is dropped, so a run under way ends after its current mesh.
        const std::lock_guard lock(mutex_);
        waiting_.clear();
        waiting_bytes_ = 0;
    }
    if (drainer_.valid()) {
        try {
            drainer_.get();
        } catch (...) {
            // A failed drawing is the caller's to report; here it is over either way.
        }
    }
}

void PreviewLayerDrawing::add(const PreviewMesh& mesh, std::shared_ptr<const void> owner) {
    const std::size_t bytes = mesh.vertices.size_bytes() + mesh.indices.size_bytes();
    bool start = false;
    bool over = false;
    {
        const std::lock_guard lock(mutex_);
        over = waiting_bytes_ > max_waiting_bytes_;
        waiting_.push_back(Waiting{mesh, std::move(owner), bytes});
        waiting_bytes_ += bytes;
        start = !draining_;
        draining_ = true;
    }
    // A run that has said it is done may still be ending: the new one starts once it has.
    if (start) {
        if (drainer_.valid()) drainer_.get();
        drainer_ = workers_.start([this] { drain(); });
    }
    // Too much waits: drawn before the writer makes more (this thread helps with it).
    if (over) drainer_.get();
}

void PreviewLayerDrawing::drain() {
    for (;;) {
        Waiting next;
        {
            const std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                draining_ = false;
                return;
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
            waiting_bytes_ -= next.bytes;
        }
        try {
            workers_.for_each_index(layers_.size(), [&](std::size_t k) {
                draw_into_preview_layer(layers_[k], std::span(&next.mesh, 1), frames_[k]);
            });
        } catch (...) {
            // The layers are unfinished for good: nothing more is drawn, and the next add
            // or finish passes the failure on.
            const std::lock_guard lock(mutex_);
            waiting_.clear();
            waiting_bytes_ = 0;
            draining_ = false;
            throw;
        }
    }
}

std::vector<PreviewLayer> PreviewLayerDrawing::finish() {
    if (drainer_.valid()) drainer_.get();
    assert(waiting_.empty() && "every mesh drawn");
    return std::move(layers_);
}

}  // namespace korvath
