"""A small end-to-end run of the library on sample data (``make demo``)."""


def main() -> None:
    from tesra import _tesra_native

    print(f"tesra native engine {_tesra_native.backend_version()}")


if __name__ == "__main__":
    main()
