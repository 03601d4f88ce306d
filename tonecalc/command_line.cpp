// The command line: which operation, its value, and which file.
#include "tonecalc/tonecalc.h"

#include <cstdlib>
#include <cstring>

namespace {

// Turns the arguments into one filter_settings: the operation, its parameter and the input file.
// Help and version requests are answered first, by a scan of the raw arguments that ends the
// process. Otherwise the option parser fills in the parameter and a count for each option, and
// read_settings derives the operation from those counts. What remains in argv after parsing is the
// file.
const char usage[] =
    "Usage: tonecalc OPERATION VALUE [-verbose] [FILE]\n"
    "Applies one operation to every sample of a P1 to P7 image (PBM, PGM, PPM, PAM)\n"
    "and writes the image to standard output. FILE \"-\" or no FILE: standard input.\n"
    "\n"
    "Exactly one OPERATION:\n"
    "  -multiplier F   multiply by F (a number, 0 or more), rounding halves up\n"
    "  -divisor F      divide by F (a number, 0 or more), rounding halves up\n"
    "  -adder N        add N (a whole number, may be negative)\n"
    "  -subtractor N   subtract N (a whole number, may be negative)\n"
    "  -min N          raise every sample below N to N (0 or more)\n"
    "  -max N          lower every sample above N to N (0 or more)\n"
    "Results are kept within 0 and the image's maxval.\n"
    "\n"
    "  -verbose        accepted; no effect\n"
    "  -help           this text\n"
    "  -version        the version\n"
    "\n"
    "Options take one or two hyphens and may be shortened while unambiguous;\n"
    "a value follows as the next argument or after '=' (-multiplier=1.5).\n";

// -help and -version answer before any other check, wherever they stand
// among the options.
void answer_information_options(int argc, char **argv)
{
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; i++) {
        // A file name or an option's value doesn't stop the scan, so "-min 3 in.pgm -help" still
        // prints the help.
        if (argv[i][0] != '-') {
            continue;
        }
        // A lone "-" leaves an empty name here, which matches neither word and so stays a file
        // argument.
        const char *name = argv[i][1] == '-' ? argv[i] + 2 : argv[i] + 1;
        if (std::strcmp(name, "help") == 0) {
            std::fputs(usage, stdout);
        } else if (std::strcmp(name, "version") == 0) {
            std::fputs("tonecalc " TESSEL_VERSION "\n", stdout);
        } else {
            // Only the full words match. Shortened forms and all other options are left to
            // opt_parse.
            continue;
        }
        img_close(stdout);
        std::exit(0);
    }
}

}  // namespace

void read_settings(int argc, char **argv, filter_settings *settings)
{
    answer_information_options(argc, argv);

    unsigned multiplier_given;
    unsigned divisor_given;
    unsigned adder_given;
    unsigned subtractor_given;
    unsigned min_given;
    unsigned max_given;
    // Lives until the process ends, as the parser's table may be kept by it.
    static opt_entry table[8];
    // All six operations store into the same union, and the kind decides which member is valid
    // afterwards: factor for FLOAT, offset for INT, bound for UINT. The kind here must therefore
    // agree with the member apply_operation reads for that operation.
    table[0] = {0, "multiplier", OPT_KIND_FLOAT, &settings->param, &multiplier_given, 0};
    table[1] = {0, "divisor", OPT_KIND_FLOAT, &settings->param, &divisor_given, 0};
    table[2] = {0, "adder", OPT_KIND_INT, &settings->param, &adder_given, 0};
    table[3] = {0, "subtractor", OPT_KIND_INT, &settings->param, &subtractor_given, 0};
    table[4] = {0, "min", OPT_KIND_UINT, &settings->param, &min_given, 0};
    table[5] = {0, "max", OPT_KIND_UINT, &settings->param, &max_given, 0};
    table[6] = {0, "verbose", OPT_KIND_FLAG, nullptr, &settings->verbose, 0};
    table[7] = {};
    table[7].kind = OPT_KIND_END;

    opt_parse_spec spec = {0, 0, table};
    // argc is passed by address because the code below relies on it counting only the program name
    // and the arguments left over.
    opt_parse(&argc, argv, &spec, sizeof spec, 0);

    unsigned given = multiplier_given + divisor_given + adder_given + subtractor_given + min_given +
                     max_given;
    // Two operations would have overwritten each other's value in the shared union, so the
    // combination is refused.
    if (given > 1) {
        img_error("You may specify at most one of -multiplier, -divisor,-adder, -subtractor, -min, and -max");
    }
    if (multiplier_given != 0) {
        settings->operation = OP_MULTIPLY;
        if (settings->param.factor < 0) {
            img_error("Multiplier must be nonnegative.  You specified %f",
                      static_cast<double>(settings->param.factor));
        }
    } else if (divisor_given != 0) {
        settings->operation = OP_DIVIDE;
        // Zero passes: apply_operation then sends every nonzero sample to the maximum and keeps 0
        // at 0.
        if (settings->param.factor < 0) {
            img_error("Divisor must be nonnegative.  You specified %f",
                      static_cast<double>(settings->param.factor));
        }
    } else if (adder_given != 0) {
        // The sign needs no check: adding -5 to sample 3 gives -2, which clamp_to_sample turns
        // into 0.
        settings->operation = OP_ADD;
    } else if (subtractor_given != 0) {
        settings->operation = OP_SUBTRACT;
    } else if (min_given != 0) {
        // The names cross over: -min sets a floor, so it is the lower bound, and -max the upper.
        settings->operation = OP_LOWER_BOUND;
    } else if (max_given != 0) {
        settings->operation = OP_UPPER_BOUND;
    } else {
        img_error("You must specify one of -multiplier, -divisor, -adder, -subtractor, -min, or -max");
    }

    int n = argc - 1;
    if (n > 1) {
        img_error("Too many arguments (%d).  File spec is the only argument.", n);
    }
    // The pointer is kept without copying the text, so argv must outlive settings.
    settings->input_spec = n > 0 ? argv[1] : "-";
}
