/* Native module libraries that the host must refuse or rein in, one per build: the
 * variant is chosen by the KVTEST_* definition the build passes. Every variant starts
 * from the same sound module, "testpack.broken", and breaks one thing. */
#include "kv/native/kv_module.h"

#include <stdlib.h>
#include <string.h>

/* Each variant uses only some of these. */
#define MAYBE_UNUSED __attribute__((unused))

/* plain_create hands out the address of this one object, so nothing is allocated, plain_destroy
   has nothing to free, and all instances made by it are the same pointer. */
static int instance_token;

static void* plain_create(void) { return &instance_token; }
MAYBE_UNUSED static void* null_create(void) { return NULL; }
static void plain_destroy(void* instance) { (void)instance; }
static void plain_prepare(void* instance, kv_spec const* spec) { (void)instance, (void)spec; }
static void plain_reset(void* instance) { (void)instance; }
static void silent_process(void* instance, kv_block const* block) {
    (void)instance;
    /* The inputs are never read. memset counts bytes, hence the factor sizeof(float), and a float
       whose bytes are all zero is 0.0f. */
    for (uint32_t c = 0; c < block->output_count; ++c) memset(block->outputs[c], 0, block->frames * sizeof(float));
}
MAYBE_UNUSED static double long_tail(void* instance) { (void)instance; return 600.0; }
MAYBE_UNUSED static size_t huge_state(void* instance, void* buffer, size_t capacity) {
    (void)instance, (void)buffer, (void)capacity;
    /* The size comes back whatever the capacity is, and the buffer is left untouched: 16 * 1024 *
       1024 = 16777216, plus one. */
    return (size_t)16777217;  /* one byte past 16 MiB */
}
/* Reports success without looking at the data. kv_module_entry sets it together with huge_state,
   so the module has both halves of the state pair. */
MAYBE_UNUSED static int take_state(void* instance, void const* data, size_t size) { (void)instance, (void)data, (void)size; return 1; }

#define PARAM(identifier, label, low, high, fallback) \
    {.id = identifier, .name = label, .kind = KV_PARAM_CONTINUOUS, .min = low, .max = high, \
     .default_value = fallback, .skew = 1.0f, .decimals = -1}

/* Members not named here start as zero or NULL, among them tail, save_state, load_state,
   description and tags; the variants that need them assign them in kv_module_entry. The parameter
   count is passed by hand and has to match the array. */
#define MODULE(identifier, label, parameters, parameterCount) \
    {.size = sizeof(kv_module), .id = identifier, .version = 1, .name = label, .category = "test", \
     .inputs = 1, .outputs = 1, .input_buses = 1, .output_buses = 1, .params = parameters, \
     .param_count = parameterCount, .create = plain_create, .destroy = plain_destroy, \
     .prepare = plain_prepare, .reset = plain_reset, .process = silent_process}

/* The builds with a bad parameter bring their own array, so this one can go unused. */
MAYBE_UNUSED static kv_param const sound_params[] = {PARAM("level", "Level", 0.0f, 1.0f, 0.5f)};

#if defined(KVTEST_RESERVED_PARAM)
/* The first parameter is the sound one. The second is well formed too and stands out only by its
   id, so the count below must be 2 for the host to meet it. */
static kv_param const reserved_params[] = {PARAM("level", "Level", 0.0f, 1.0f, 0.5f),
                                           PARAM("bypass", "Bypass", 0.0f, 1.0f, 0.0f)};
static kv_module const module = MODULE("testpack.broken", "Broken", reserved_params, 2);
#elif defined(KVTEST_BAD_DEFAULT)
/* The default of 2.0 lies above the maximum of 1.0; all else equals sound_params. */
static kv_param const outside_params[] = {PARAM("level", "Level", 0.0f, 1.0f, 2.0f)};
static kv_module const module = MODULE("testpack.broken", "Broken", outside_params, 1);
#elif defined(KVTEST_CREATE_NULL)
/* Not const, unlike the sound module, because kv_module_entry replaces its create function. */
static kv_module module = MODULE("testpack.broken", "Broken", sound_params, 1);
#elif defined(KVTEST_TAIL_TOO_LONG)
static kv_module module = MODULE("testpack.broken", "Broken", sound_params, 1);
#elif defined(KVTEST_STATE_TOO_LARGE)
static kv_module module = MODULE("testpack.broken", "Broken", sound_params, 1);
#else
static kv_module const module = MODULE("testpack.broken", "Broken", sound_params, 1);
#endif

#if defined(KVTEST_BAD_TEXTS)
/* Each module breaks one text; the last one is sound and must still load. */
static char const too_long_name[] = "An eighty-one byte name, one byte longer than a module name may be: xxxxxxxxxxxxx";
/* sizeof counts the closing NUL as well, so 81 bytes of text give 82. */
_Static_assert(sizeof too_long_name == 81 + 1, "one byte too long");
static char const unterminated[2001] = {[0 ... 2000] = 'a'};  /* no NUL within 2000 + 1 bytes */
static char const* const overlong_tags[] = {"fine", "\xC0\xAF"};  /* an overlong '/' */
static kv_param const control_params[] = {PARAM("level", "Lev\tel", 0.0f, 1.0f, 0.5f)};
/* The id ends in 0xC3, which in UTF-8 opens a two-byte sequence, but no second byte follows. */
static kv_module bad_id = MODULE("testpack.\xC3", "Bad Id", sound_params, 1);
static kv_module bad_name = MODULE("testpack.long-name", too_long_name, sound_params, 1);
/* Still sound here; its description is put in place by kv_module_entry. */
static kv_module bad_description = MODULE("testpack.unterminated", "Unterminated", sound_params, 1);
static kv_module bad_tags = MODULE("testpack.tags", "Tags", sound_params, 1);
static kv_module const bad_param = MODULE("testpack.param", "Param", control_params, 1);
/* With the sound module last, a host that gave up at the first bad one would never reach it. */
static kv_module const* modules[] = {&bad_id, &bad_name, &bad_description, &bad_tags, &bad_param, &module};
#elif defined(KVTEST_DUPLICATE_ID)
static kv_module const twin = MODULE("testpack.broken", "Twin", sound_params, 1);
static kv_module const* modules[] = {&module, &twin};
#elif defined(KVTEST_TOO_MANY)
/* The range fills indexes 0 to 64, so the count is 65 with one module behind every pointer. */
static kv_module const* modules[65] = {[0 ... 64] = &module};
#else
static kv_module const* modules[] = {&module};
#endif

/* The count follows from the array, so each variant only has to define modules. */
MAYBE_UNUSED static kv_library library = {
    .size = sizeof(kv_library), .version = KV_MODULE_INTERFACE_VERSION,
    .count = sizeof modules / sizeof modules[0], .modules = modules,
};

#if defined(KVTEST_NO_ENTRY)
/* A library that exports functions, but not the entry point. */
KV_MODULE_EXPORT kv_library const* kv_module_entry_v2(uint32_t version);
/* A lookup of kv_module_entry finds nothing here, although the library itself can be opened. */
kv_library const* kv_module_entry_v2(uint32_t version) { (void)version; return &library; }
#else
kv_library const* kv_module_entry(uint32_t version) {
#if defined(KVTEST_NULL_ENTRY)
    (void)version;
    return NULL;
#else
    /* Another version is turned away before any of the changes below are made. */
    if (version != KV_MODULE_INTERFACE_VERSION) return NULL;
#if defined(KVTEST_VERSION)
    library.version = 2;
    library.size = 16;
#elif defined(KVTEST_BAD_TEXTS)
    /* A repeated call writes the same values again, so the result does not depend on how often the
       host asks. */
    bad_description.description = unterminated;
    bad_tags.tags = overlong_tags;
    bad_tags.tag_count = 2;
#elif defined(KVTEST_CREATE_NULL)
    /* All other fields stay sound, so the failure shows only once create is called. */
    module.create = null_create;
#elif defined(KVTEST_TAIL_TOO_LONG)
    module.tail = long_tail;
#elif defined(KVTEST_STATE_TOO_LARGE)
    module.save_state = huge_state;
    module.load_state = take_state;
#endif
    return &library;
#endif
}
#endif
