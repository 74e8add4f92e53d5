/* A working native module library for the tests: a stereo gain in decibels with a face,
 * and a mono trim without one. Pack id "testpack". */
#include "kv/native/kv_module.h"

#include <math.h>
#include <stdlib.h>

/* One per instance, for both modules. calloc starts the rate at 0 until gain_prepare stores the
   real one. */
typedef struct gain_state {
    double sample_rate;
} gain_state;

/* Gives NULL when memory runs out. The caller owns the instance and hands it back through
   gain_destroy. */
static void* gain_create(void) { return calloc(1, sizeof(gain_state)); }
static void gain_destroy(void* instance) { free(instance); }
static void gain_prepare(void* instance, kv_spec const* spec) {
    ((gain_state*)instance)->sample_rate = spec->sample_rate;
}
static void gain_reset(void* instance) { (void)instance; }

/* Output channel c takes input channel c (or silence when there is none), scaled. */
static void scale(kv_block const* block, float factor) {
    for (uint32_t c = 0; c < block->output_count; ++c) {
        float* const out = block->outputs[c];
        /* The index is checked before inputs is read: with one input and two outputs, channel 1
           gets NULL and so silence, not a read past the end. */
        float const* const in = c < block->input_count ? block->inputs[c] : NULL;
        /* Input and output may be the same buffer, since each sample is read before its own place
           is written. */
        for (uint32_t i = 0; i < block->frames; ++i) out[i] = in != NULL ? in[i] * factor : 0.0f;
    }
}

static void gain_process(void* instance, kv_block const* block) {
    (void)instance;
    /* Decibels become a linear factor, 10^(dB / 20): 0 dB gives 1, 24 dB about 15.8 and -24 dB
       about 0.063. It is worked out once per block, so one factor holds for all its frames. */
    scale(block, powf(10.0f, block->values[0] / 20.0f));
}

static void trim_process(void* instance, kv_block const* block) {
    (void)instance;
    /* The value is the factor itself, not decibels: the default of 0.5 halves each sample. */
    scale(block, block->values[0]);
}

static kv_param const gain_params[] = {{
    .id = "gain", .name = "Gain", .group = NULL, .kind = KV_PARAM_CONTINUOUS, .unit = KV_UNIT_DECIBELS,
    .min = -24.0f, .max = 24.0f, .step = 0.0f, .default_value = 0.0f, .mapping = KV_MAPPING_LINEAR,
    .skew = 1.0f, .flags = 0, .decimals = 1, .choices = NULL, .choice_count = 0,
}};

/* Members left out, such as group, step and choices, are zero or NULL, as gain_params spells out. */
static kv_param const trim_params[] = {{
    .id = "trim", .name = "Trim", .kind = KV_PARAM_CONTINUOUS, .unit = KV_UNIT_NONE,
    .min = 0.0f, .max = 1.0f, .default_value = 0.5f, .decimals = -1,
}};

static char const* const gain_tags[] = {"level", "utility"};

static kv_module const gain_module = {
    .size = sizeof(kv_module), .id = "testpack.gain", .version = 3, .name = "Test Gain",
    .category = "utility", .description = "Scales both channels by a gain in decibels.",
    .face = "faces/gain.json", .tags = gain_tags, .tag_count = 2,
    .inputs = 2, .outputs = 2, .input_buses = 1, .output_buses = 1, .flags = 0,
    .params = gain_params, .param_count = 1, .readings = NULL, .reading_count = 0,
    .create = gain_create, .destroy = gain_destroy, .prepare = gain_prepare,
    .reset = gain_reset, .process = gain_process,
};

/* Shares everything but process with the gain module, so both rely on the same instance type. */
static kv_module const trim_module = {
    .size = sizeof(kv_module), .id = "testpack.trim", .version = 1, .name = "Test Trim",
    .category = "utility", .inputs = 1, .outputs = 1, .input_buses = 1, .output_buses = 1,
    .flags = KV_MODULE_MIX_CONTROL, .params = trim_params, .param_count = 1,
    .create = gain_create, .destroy = gain_destroy, .prepare = gain_prepare,
    .reset = gain_reset, .process = trim_process,
};

static kv_module const* const modules[] = {&gain_module, &trim_module};

/* The count is written by hand and has to follow the modules array. */
static kv_library const library = {
    .size = sizeof(kv_library), .version = KV_MODULE_INTERFACE_VERSION, .count = 2, .modules = modules,
};

/* The library is static, so the caller has nothing to free; any other version gets NULL. */
kv_library const* kv_module_entry(uint32_t version) {
    return version == KV_MODULE_INTERFACE_VERSION ? &library : NULL;
}
