// olkpack's archive subcommands. Each takes the arguments after its own
// name and returns the process exit status: 0, 1 after one line on stderr,
// or 2 for a mistake on the command line.
#pragma once

int RunPack(int argc, char** argv);
int RunList(int argc, char** argv);
int RunExtract(int argc, char** argv);

/*! RunSign() :
 *  olkpack sign PROGRAM --cert CERT.pfx [--password-file FILE]
 *               [--timestamp-url URL] [-o OUT.exe]
 *  Signs FILE.exe with Authenticode (in place unless -o names another
 *  file); an archive it carries must read back the same. */
int RunSign(int argc, char** argv);

/*! RunDigest() :
 *  olkpack digest DIR [tree options]
 *  One line per file (content hash, executable or not, path) and folder of
 *  the tree, as a patch would take it. */
int RunDigest(int argc, char** argv);
