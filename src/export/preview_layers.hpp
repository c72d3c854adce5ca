#pragma once
// The shared scene's part of every layout's preview, drawn on the worker pool while its kn5
// is written. The scene's meshes come one at a time, as the writer reaches them (the trees'
// cells are made only then and held by nobody else), and are drawn into one layer per
// layout in the order they came, so each layer holds what draw_preview_layer of the whole
// list would: the writer hands a mesh over and goes on, instead of waiting for every
// layout's drawing of it.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "export/track_images.hpp"
#include "workers.hpp"

namespace korvath {

class PreviewLayerDrawing {
public:
    // One empty layer for each frame. When more than `max_waiting_bytes` of vertices and
    // indices wait to be drawn, add waits (helping) until all that waits is drawn, so the
    // meshes waiting hold at most that much memory and the newest mesh.
    PreviewLayerDrawing(std::vector<PreviewFrame> frames, Workers& workers, std::size_t max_waiting_bytes);
    // Waits for the drawing under way; what waits is not drawn.
    ~PreviewLayerDrawing();
    PreviewLayerDrawing(const PreviewLayerDrawing&) = delete;
    PreviewLayerDrawing& operator=(const PreviewLayerDrawing&) = delete;

    // Queues `mesh` behind the meshes handed over before it. Its spans must stay valid until
    // it is drawn: `owner` holds them, or (null) the caller until finish(). A drawing that
    // threw (out of memory) throws here or in finish().
    void add(const PreviewMesh& mesh, std::shared_ptr<const void> owner);

    // Every mesh drawn: the layers, in the order of the frames. Once.
    std::vector<PreviewLayer> finish();

private:
    struct Waiting {
        PreviewMesh mesh;
        std::shared_ptr<const void> owner;
        std::size_t bytes = 0;
    };
    // Draws what waits until nothing does; one such run at a time, so a layer never sees
    // two meshes at once nor out of order.
    void drain();

    std::vector<PreviewFrame> frames_;
    std::vector<PreviewLayer> layers_;
    Workers& workers_;
    std::size_t max_waiting_bytes_;
    std::mutex mutex_;
    std::deque<Waiting> waiting_;  // under mutex_
    std::size_t waiting_bytes_ = 0;  // under mutex_: of the meshes not yet started
    bool draining_ = false;          // under mutex_: a run of drain() is on its way
    Task<void> drainer_;             // the caller's alone; last, so it ends before the rest goes
};

}  // namespace korvath
