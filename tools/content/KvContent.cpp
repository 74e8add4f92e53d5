// kv_content FOLDER: writes the computed factory content (cab models, the default
// sampler instrument) into FOLDER. The build runs it; its output is never edited.

#include <cstdio>
#include <string>

#include "GeneratedContent.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kv_content FOLDER\n");
        return 2;
    }
    std::string error;
    if (!kv::content::writeGeneratedContent(argv[1], error)) {
        std::fprintf(stderr, "kv_content: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
