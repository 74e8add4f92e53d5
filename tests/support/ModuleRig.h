#pragma once

// One built-in module class, owned through its ModuleInstanceOf and driven by the
// shared runner: parameters set by id, readings read back, signals rendered in blocks
// under the allocation guard.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "AudioThreadGuard.h"
#include "ModuleRunner.h"
#include "kv/module/ModuleInstanceOf.h"

namespace kv::test {

template <typename T>
class ModuleRig {
public:
    /// Prepared at once for `rate`, `maxBlock` and the channel counts; renders are in
    /// place unless `buffers` says otherwise. Until the first render or an explicit
    /// prepare(), setting a parameter prepares the instance again, so the value holds from
    /// the first sample (as when a rig loads); after that values glide as in a running rig.
    explicit ModuleRig(double rate = 48000.0, std::uint64_t maxBlock = 512, std::uint64_t inputs = 2,
                       std::uint64_t outputs = 2, Buffers buffers = Buffers::inPlace)
        : spec{rate, maxBlock, inputs, outputs}, buffers(buffers) {
        instance.prepare(spec);
    }

    /// Sets a parameter by id, as the engine, a preset or tone matching does; fails the
    /// test for an unknown id.
    ModuleRig& set(std::string_view id, float value) {
        Param* const p = instance.params().find(id);
        if (p == nullptr) {
            ADD_FAILURE() << "no parameter '" << id << "'";
            return *this;
        }
        p->setValue(value);
        if (!started) instance.prepare(spec);
        return *this;
    }

    ModuleRig& prepare() {
        instance.prepare(spec);
        started = true;
        return *this;
    }

    /// The instance's reset, on the audio thread.
    ModuleRig& reset() {
        AudioThreadScope audio(std::string(T::info.id) + " reset");
        instance.reset();
        return *this;
    }

    /// Renders `inputs` (missing channels silent) in blocks of `block` frames (0: the
    /// largest block), from the given transport; one vector per output channel.
    Channels render(Channels const& inputs, std::uint64_t block = 0, Transport transport = {},
                    std::span<NoteEvent const> notes = {}) {
        started = true;
        ModuleRunner runner(instance, spec, buffers);
        runner.what = std::string(T::info.id) + " process";
        runner.transport = transport;
        return runner.render(inputs, block, notes);
    }

    /// The same signal on every input channel.
    Channels renderEach(std::vector<float> const& signal, std::uint64_t block = 0, Transport transport = {}) {
        started = true;
        ModuleRunner runner(instance, spec, buffers);
        runner.what = std::string(T::info.id) + " process";
        runner.transport = transport;
        return runner.renderEach(signal, block);
    }

    /// The first output channel for `signal` on every input: for mono modules.
    std::vector<float> renderMono(std::vector<float> const& signal, std::uint64_t block = 0) {
        return renderEach(signal, block).front();
    }

    /// The module's readings, as the page's telemetry takes them (under the guard too:
    /// reading allocates nothing).
    std::vector<float> read() {
        std::vector<float> values(readingSize(T::info), 0.0f);
        AudioThreadScope guard(std::string(T::info.id) + " read");
        instance.read(values);
        return values;
    }

    T& module() noexcept { return instance.moduleObject(); }

    ProcessSpec spec;
    ModuleInstanceOf<T> instance;

private:
    Buffers buffers;
    bool started = false;
};

}  // namespace kv::test
