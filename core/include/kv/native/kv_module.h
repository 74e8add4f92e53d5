/*
 * Korvel native module interface, version 1.
 *
 * A content pack may carry a dynamic library whose modules are written against this
 * header. The library exports one function, kv_module_entry, which hands the host a
 * kv_library record listing kv_module descriptors; each descriptor carries its
 * parameters, readings and a table of callbacks. The host copies what it keeps and
 * never writes into or frees anything the library hands out.
 *
 * Plain C (C11 or C++): a library includes it as is. The record sizes and field offsets
 * are fixed for 64-bit platforms (8-byte pointers and size_t, natural alignment) and are
 * checked at the bottom of this file; padding is left implicit and shown in comments.
 *
 * Texts are pointers to NUL-terminated UTF-8; a text list is a pointer to an array of
 * text pointers with a separate 32-bit count.
 *
 * Threads: create, destroy, prepare, latency, save_state and load_state run on the host's
 * control thread; process, reset and tail may run on its audio thread, where they must
 * not block or allocate. read runs on the control thread while process may be running on
 * the audio thread at the same time. latency, tail, read, process, reset and destroy
 * must not let an exception escape. A module whose callbacks share state across those
 * threads makes them safe together itself.
 */
#ifndef KV_NATIVE_KV_MODULE_H
#define KV_NATIVE_KV_MODULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The interface version this header describes; the host passes it to kv_module_entry. */
#define KV_MODULE_INTERFACE_VERSION 1u

/* Limits the host enforces on descriptors. */
#define KV_MODULE_MAX_MODULES 64u
#define KV_MODULE_MAX_PARAMS 256u
#define KV_MODULE_MAX_READINGS 16u
#define KV_MODULE_MAX_CHANNELS 8u
#define KV_MODULE_MAX_BUSES 8u

/* kv_module.flags */
#define KV_MODULE_MIDI_INPUT 1u        /* takes the block's MIDI events */
#define KV_MODULE_MIX_CONTROL 2u       /* the host adds a "mix" parameter */
#define KV_MODULE_TAILS_ON_BYPASS 4u   /* keeps sounding out while bypassed; excludes MIX_CONTROL */

/* kv_param.kind */
#define KV_PARAM_CONTINUOUS 0u
#define KV_PARAM_INTEGER 1u
#define KV_PARAM_TOGGLE 2u
#define KV_PARAM_CHOICE 3u

/* kv_param.unit and kv_reading.unit */
#define KV_UNIT_NONE 0u
#define KV_UNIT_DECIBELS 1u
#define KV_UNIT_HERTZ 2u
#define KV_UNIT_MILLISECONDS 3u
#define KV_UNIT_SECONDS 4u
#define KV_UNIT_PERCENT 5u
#define KV_UNIT_SEMITONES 6u
#define KV_UNIT_CENTS 7u
#define KV_UNIT_BEATS_PER_MINUTE 8u
#define KV_UNIT_RATIO 9u

/* kv_param.mapping (continuous parameters) */
#define KV_MAPPING_LINEAR 0u
#define KV_MAPPING_LOGARITHMIC 1u
#define KV_MAPPING_SKEWED 2u

/* kv_param.flags */
#define KV_PARAM_NOT_AUTOMATABLE 1u
#define KV_PARAM_HIDDEN 2u
#define KV_PARAM_TEMPO_SYNCABLE 4u
#define KV_PARAM_MOMENTARY 8u          /* toggles only: each rise through 0.5 is one press */

/* kv_reading.kind */
#define KV_READING_LEVEL 0u            /* size 1 */
#define KV_READING_SPECTRUM 1u         /* size 1 to 512 */
#define KV_READING_PROGRESS 2u         /* size 2 */
#define KV_READING_STATE 3u            /* size 1, with value names */
#define KV_READING_WAVEFORM 4u         /* size 1 + 2 x columns, min below max */

/** What prepare receives: the rate and the largest block process will see. 24 bytes. */
typedef struct kv_spec {
    double sample_rate;        /* Hz */
    uint32_t max_frames;
    uint32_t input_channels;
    uint32_t output_channels;
    /* 4 bytes of padding */
} kv_spec;

/** One short MIDI message: frame offset within the block, then up to three bytes. 8 bytes. */
typedef struct kv_midi_event {
    uint32_t frame_offset;
    uint8_t status;
    uint8_t data1;
    uint8_t data2;
    uint8_t size;              /* the message's byte count, 1 to 3 */
} kv_midi_event;

/** One block for process; valid only during the call. 112 bytes. */
typedef struct kv_block {
    uint32_t frames;           /* never 0 */
    uint32_t input_count;
    float const* const* inputs;    /* input_count channels, each at the block's first frame */
    uint32_t output_count;
    /* 4 bytes of padding */
    float* const* outputs;     /* output_count channels; the module writes frames samples to each */
    uint32_t param_count;      /* the module's own parameters, in kv_param order */
    /* 4 bytes of padding */
    float const* values;       /* each parameter's set value (not smoothed) */
    uint32_t const* presses;   /* each parameter's count of rises through 0.5 (wraps) */
    uint32_t event_count;
    /* 4 bytes of padding */
    kv_midi_event const* events;
    double tempo;              /* beats per minute */
    double beat_position;      /* quarter notes */
    int64_t sample_position;   /* frames */
    int32_t numerator;
    int32_t denominator;
    uint32_t playing;          /* 1 while the transport plays, else 0 */
    /* 4 bytes of padding */
} kv_block;

/** One parameter, in the order the module wants them listed. 80 bytes. */
typedef struct kv_param {
    char const* id;            /* 1 to 64 bytes of ASCII letters, digits, '-', '_'; not "bypass" or "mix" */
    char const* name;          /* 1 to 80 bytes */
    char const* group;         /* optional (NULL = none), at most 80 bytes */
    uint32_t kind;             /* KV_PARAM_* kind */
    uint32_t unit;             /* KV_UNIT_* */
    float min;                 /* continuous and integer kinds */
    float max;
    float step;                /* continuous: snap step, 0 = none */
    float default_value;
    uint32_t mapping;          /* KV_MAPPING_*, continuous kind */
    float skew;                /* read only for KV_MAPPING_SKEWED; above 0 */
    uint32_t flags;            /* KV_PARAM_* flags */
    int32_t decimals;          /* -1 (the display's choice) to 6 */
    char const* const* choices;    /* choice kind: option names, 1 to 80 bytes each */
    uint32_t choice_count;     /* choice kind: 2 to 64 */
    /* 4 bytes of padding */
} kv_param;

/** One reading the module publishes through read. 56 bytes. */
typedef struct kv_reading {
    char const* id;            /* as a parameter id */
    char const* name;          /* 1 to 80 bytes */
    uint32_t kind;             /* KV_READING_* */
    uint32_t unit;             /* KV_UNIT_* */
    float min;                 /* display span */
    float max;
    uint32_t size;             /* floats the reading occupies, 1 to 512 */
    /* 4 bytes of padding */
    char const* const* value_names;    /* state readings: the name of each whole value */
    uint32_t value_name_count; /* 1 to 64 for a state reading, else 0 */
    /* 4 bytes of padding */
} kv_reading;

/* Callbacks. Every one but create takes the instance pointer create returned. */
typedef void* (*kv_create_fn)(void);                       /* NULL: no instance */
typedef void (*kv_destroy_fn)(void* instance);
typedef void (*kv_prepare_fn)(void* instance, kv_spec const* spec);
typedef void (*kv_reset_fn)(void* instance);
typedef void (*kv_process_fn)(void* instance, kv_block const* block);
typedef uint32_t (*kv_latency_fn)(void* instance);         /* frames */
typedef double (*kv_tail_fn)(void* instance);              /* seconds; 0 < tail < 600 is used */
/* Writes count floats: the readings one after another, in kv_reading order. */
typedef void (*kv_read_fn)(void* instance, float* values, size_t count);
/* Returns the state's byte count; with a NULL buffer and capacity 0 it only reports it. */
typedef size_t (*kv_save_state_fn)(void* instance, void* buffer, size_t capacity);
/* Returns non-zero when the state was taken. */
typedef int (*kv_load_state_fn)(void* instance, void const* data, size_t size);

/** One module type. 200 bytes. */
typedef struct kv_module {
    uint32_t size;             /* sizeof(kv_module), 200 */
    /* 4 bytes of padding */
    char const* id;            /* "<pack id>.<words>", at most 96 bytes of a-z, 0-9, '.', '-', '_' */
    uint32_t version;          /* 1 to 1000000 */
    /* 4 bytes of padding */
    char const* name;          /* 1 to 80 bytes */
    char const* category;      /* one lowercase word, 1 to 32 bytes */
    char const* description;   /* optional (NULL = none), at most 2000 bytes */
    char const* face;          /* optional (NULL = none): a .json file inside the pack, at most 256 bytes */
    char const* const* tags;
    uint32_t tag_count;        /* 0 to 16, each 1 to 32 bytes */
    uint32_t inputs;           /* channels per input bus, 0 to 8 */
    uint32_t outputs;          /* channels per output bus, 1 to 8 */
    uint32_t input_buses;      /* 1 to 8 */
    uint32_t output_buses;     /* 1 to 8 */
    uint32_t flags;            /* KV_MODULE_* flags */
    kv_param const* params;    /* may be NULL when param_count is 0 */
    uint32_t param_count;      /* 0 to 256 */
    /* 4 bytes of padding */
    kv_reading const* readings;    /* may be NULL when reading_count is 0 */
    uint32_t reading_count;    /* 0 to 16 */
    /* 4 bytes of padding */
    kv_create_fn create;       /* required */
    kv_destroy_fn destroy;     /* required */
    kv_prepare_fn prepare;     /* required */
    kv_reset_fn reset;         /* required */
    kv_process_fn process;     /* required */
    kv_latency_fn latency;     /* optional */
    kv_tail_fn tail;           /* optional */
    kv_read_fn read;           /* required when reading_count is above 0 */
    kv_save_state_fn save_state;   /* optional, only together with load_state */
    kv_load_state_fn load_state;
} kv_module;

/** What kv_module_entry returns. 24 bytes. */
typedef struct kv_library {
    uint32_t size;             /* sizeof(kv_library), 24 */
    uint32_t version;          /* KV_MODULE_INTERFACE_VERSION */
    uint32_t count;            /* 1 to 64 */
    /* 4 bytes of padding */
    kv_module const* const* modules;
} kv_library;

/** The exported entry point's type. Returns NULL when the library does not serve `version`. */
typedef kv_library const* (*kv_module_entry_fn)(uint32_t version);

#if defined(_WIN32)
#define KV_MODULE_EXPORT __declspec(dllexport)
#else
#define KV_MODULE_EXPORT __attribute__((visibility("default")))
#endif

/** The one function a module library exports, under exactly this name. */
KV_MODULE_EXPORT kv_library const* kv_module_entry(uint32_t version);

/* The layout is part of the interface: a library compiled against another layout must
 * fail here rather than at run time. */
#ifdef __cplusplus
#define KV_MODULE_LAYOUT(condition) static_assert(condition, #condition)
#else
#define KV_MODULE_LAYOUT(condition) _Static_assert(condition, #condition)
#endif

KV_MODULE_LAYOUT(sizeof(void*) == 8 && sizeof(size_t) == 8);

KV_MODULE_LAYOUT(sizeof(kv_library) == 24);
KV_MODULE_LAYOUT(offsetof(kv_library, size) == 0);
KV_MODULE_LAYOUT(offsetof(kv_library, version) == 4);
KV_MODULE_LAYOUT(offsetof(kv_library, count) == 8);
KV_MODULE_LAYOUT(offsetof(kv_library, modules) == 16);

KV_MODULE_LAYOUT(sizeof(kv_module) == 200);
KV_MODULE_LAYOUT(offsetof(kv_module, size) == 0);
KV_MODULE_LAYOUT(offsetof(kv_module, id) == 8);
KV_MODULE_LAYOUT(offsetof(kv_module, version) == 16);
KV_MODULE_LAYOUT(offsetof(kv_module, name) == 24);
KV_MODULE_LAYOUT(offsetof(kv_module, category) == 32);
KV_MODULE_LAYOUT(offsetof(kv_module, description) == 40);
KV_MODULE_LAYOUT(offsetof(kv_module, face) == 48);
KV_MODULE_LAYOUT(offsetof(kv_module, tags) == 56);
KV_MODULE_LAYOUT(offsetof(kv_module, tag_count) == 64);
KV_MODULE_LAYOUT(offsetof(kv_module, inputs) == 68);
KV_MODULE_LAYOUT(offsetof(kv_module, outputs) == 72);
KV_MODULE_LAYOUT(offsetof(kv_module, input_buses) == 76);
KV_MODULE_LAYOUT(offsetof(kv_module, output_buses) == 80);
KV_MODULE_LAYOUT(offsetof(kv_module, flags) == 84);
KV_MODULE_LAYOUT(offsetof(kv_module, params) == 88);
KV_MODULE_LAYOUT(offsetof(kv_module, param_count) == 96);
KV_MODULE_LAYOUT(offsetof(kv_module, readings) == 104);
KV_MODULE_LAYOUT(offsetof(kv_module, reading_count) == 112);
KV_MODULE_LAYOUT(offsetof(kv_module, create) == 120);
KV_MODULE_LAYOUT(offsetof(kv_module, destroy) == 128);
KV_MODULE_LAYOUT(offsetof(kv_module, prepare) == 136);
KV_MODULE_LAYOUT(offsetof(kv_module, reset) == 144);
KV_MODULE_LAYOUT(offsetof(kv_module, process) == 152);
KV_MODULE_LAYOUT(offsetof(kv_module, latency) == 160);
KV_MODULE_LAYOUT(offsetof(kv_module, tail) == 168);
KV_MODULE_LAYOUT(offsetof(kv_module, read) == 176);
KV_MODULE_LAYOUT(offsetof(kv_module, save_state) == 184);
KV_MODULE_LAYOUT(offsetof(kv_module, load_state) == 192);

KV_MODULE_LAYOUT(sizeof(kv_param) == 80);
KV_MODULE_LAYOUT(offsetof(kv_param, id) == 0);
KV_MODULE_LAYOUT(offsetof(kv_param, name) == 8);
KV_MODULE_LAYOUT(offsetof(kv_param, group) == 16);
KV_MODULE_LAYOUT(offsetof(kv_param, kind) == 24);
KV_MODULE_LAYOUT(offsetof(kv_param, unit) == 28);
KV_MODULE_LAYOUT(offsetof(kv_param, min) == 32);
KV_MODULE_LAYOUT(offsetof(kv_param, max) == 36);
KV_MODULE_LAYOUT(offsetof(kv_param, step) == 40);
KV_MODULE_LAYOUT(offsetof(kv_param, default_value) == 44);
KV_MODULE_LAYOUT(offsetof(kv_param, mapping) == 48);
KV_MODULE_LAYOUT(offsetof(kv_param, skew) == 52);
KV_MODULE_LAYOUT(offsetof(kv_param, flags) == 56);
KV_MODULE_LAYOUT(offsetof(kv_param, decimals) == 60);
KV_MODULE_LAYOUT(offsetof(kv_param, choices) == 64);
KV_MODULE_LAYOUT(offsetof(kv_param, choice_count) == 72);

KV_MODULE_LAYOUT(sizeof(kv_reading) == 56);
KV_MODULE_LAYOUT(offsetof(kv_reading, id) == 0);
KV_MODULE_LAYOUT(offsetof(kv_reading, name) == 8);
KV_MODULE_LAYOUT(offsetof(kv_reading, kind) == 16);
KV_MODULE_LAYOUT(offsetof(kv_reading, unit) == 20);
KV_MODULE_LAYOUT(offsetof(kv_reading, min) == 24);
KV_MODULE_LAYOUT(offsetof(kv_reading, max) == 28);
KV_MODULE_LAYOUT(offsetof(kv_reading, size) == 32);
KV_MODULE_LAYOUT(offsetof(kv_reading, value_names) == 40);
KV_MODULE_LAYOUT(offsetof(kv_reading, value_name_count) == 48);

KV_MODULE_LAYOUT(sizeof(kv_spec) == 24);
KV_MODULE_LAYOUT(offsetof(kv_spec, sample_rate) == 0);
KV_MODULE_LAYOUT(offsetof(kv_spec, max_frames) == 8);
KV_MODULE_LAYOUT(offsetof(kv_spec, input_channels) == 12);
KV_MODULE_LAYOUT(offsetof(kv_spec, output_channels) == 16);

KV_MODULE_LAYOUT(sizeof(kv_block) == 112);
KV_MODULE_LAYOUT(offsetof(kv_block, frames) == 0);
KV_MODULE_LAYOUT(offsetof(kv_block, input_count) == 4);
KV_MODULE_LAYOUT(offsetof(kv_block, inputs) == 8);
KV_MODULE_LAYOUT(offsetof(kv_block, output_count) == 16);
KV_MODULE_LAYOUT(offsetof(kv_block, outputs) == 24);
KV_MODULE_LAYOUT(offsetof(kv_block, param_count) == 32);
KV_MODULE_LAYOUT(offsetof(kv_block, values) == 40);
KV_MODULE_LAYOUT(offsetof(kv_block, presses) == 48);
KV_MODULE_LAYOUT(offsetof(kv_block, event_count) == 56);
KV_MODULE_LAYOUT(offsetof(kv_block, events) == 64);
KV_MODULE_LAYOUT(offsetof(kv_block, tempo) == 72);
KV_MODULE_LAYOUT(offsetof(kv_block, beat_position) == 80);
KV_MODULE_LAYOUT(offsetof(kv_block, sample_position) == 88);
KV_MODULE_LAYOUT(offsetof(kv_block, numerator) == 96);
KV_MODULE_LAYOUT(offsetof(kv_block, denominator) == 100);
KV_MODULE_LAYOUT(offsetof(kv_block, playing) == 104);

KV_MODULE_LAYOUT(sizeof(kv_midi_event) == 8);
KV_MODULE_LAYOUT(offsetof(kv_midi_event, frame_offset) == 0);
KV_MODULE_LAYOUT(offsetof(kv_midi_event, status) == 4);
KV_MODULE_LAYOUT(offsetof(kv_midi_event, data1) == 5);
KV_MODULE_LAYOUT(offsetof(kv_midi_event, data2) == 6);
KV_MODULE_LAYOUT(offsetof(kv_midi_event, size) == 7);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* KV_NATIVE_KV_MODULE_H */
