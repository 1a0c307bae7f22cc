def test_demo_runs_end_to_end(capsys):
    from tesra import demo

    demo.main()
    out = capsys.readouterr().out
    assert "sample.tesra: 8 units, en -> fr" in out
    assert "app.save_all fuzzy 0.81 -> 'Enregistrer toutes les modifications'" in out
    assert "read back equal; JSONL: 8 lines" in out
    assert "3 units read back, equal to the document" in out
    assert "'{TESRA_P1} files, {TESRA_P2} left'" in out
    assert "ru 3 is few, 5 is many" in out
    assert "n=7 -> '7 files'" in out
