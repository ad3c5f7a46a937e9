"""The `vorlek` command: runs one batch and says in one line how it ended."""
import argparse
import os
import sys
import traceback

INTERRUPTED = 130  # the shell's status for a run ended by Ctrl-C


def _one_line(error):
    text = " ".join(str(error).split())
    # An OSError already names what failed and where; other errors need their kind to make sense.
    if isinstance(error, OSError) and text:
        return text
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def run(argv=None):
    parser = argparse.ArgumentParser(
        prog="vorlek",
        description="Look up a spreadsheet of phone numbers on the sales-support portal and write "
                    "the qualifying subscribers to a result workbook. Asks for the spreadsheet's "
                    "path and the session cookie at the console. The portal is set with "
                    "VORLEK_PORTAL (host:port or an http(s) address), the request time limit "
                    "with VORLEK_TIMEOUT (seconds).")
    parser.add_argument("--traceback", action="store_true",
                        help="show the full traceback of an error (also VORLEK_TRACEBACK=1)")
    options = parser.parse_args(sys.argv[1:] if argv is None else argv)
    show_traceback = options.traceback or os.environ.get("VORLEK_TRACEBACK", "") not in ("", "0")

    import vorlek

    # The batch finds `init` by name at the moment it needs it, so wrapping it here tells the
    # launcher where the rows go without the batch having to report it.
    result_path = None
    original_init = vorlek.init

    def init(res_path, /):
        nonlocal result_path
        result_path = res_path
        return original_init(res_path)

    vorlek.init = init
    try:
        vorlek.main()
    except KeyboardInterrupt:
        where = f": {result_path}" if result_path else ""
        print(f"\nvorlek: interrupted; the rows saved so far stay in the result workbook{where}",
              file=sys.stderr)
        return INTERRUPTED
    except Exception as error:
        if show_traceback:
            traceback.print_exc()
        else:
            print(f"vorlek: {_one_line(error)}", file=sys.stderr)
        return 1
    finally:
        vorlek.init = original_init
    return 0


if __name__ == "__main__":
    sys.exit(run())
