def test_demo_runs_end_to_end(capsys):
    from tesra import demo

    demo.main()
    out = capsys.readouterr().out
    assert "sample.tmx (EN-US/FR-FR codes, CR LF line ends): 3 units, en-US -> fr-FR" in out
    assert "sample.xlf (XLIFF 1.2, en-us/fr-fr codes): 3 units, en-US -> fr-FR" in out
    assert "sample.po (Language: fr_FR): 3 units, (no source locale) -> fr-FR" in out
    conversions = [line for line in out.splitlines() if line.startswith("  -> ")]
    assert len(conversions) == 6
    for line in conversions:
        assert "3 units read back, same texts" in line
        assert "FAILED" not in line
    assert "sample.tesra: 8 units, en -> fr" in out
    assert "app.save_all fuzzy 0.81 -> 'Enregistrer toutes les modifications'" in out
    assert "read back equal; JSONL: 8 lines" in out
    assert "3 units read back, equal to the document" in out
    assert "'{TESRA_P1} files, {TESRA_P2} left'" in out
    assert "ru 3 is few, 5 is many" in out
    assert "n=7 -> '7 files'" in out
    # The main job: a DOCX letter and an HTML page made by the demo go to
    # XLIFF, come back translated and are regenerated in French.
    assert ("letter.docx: 2 units -> letter.xlf -> letter.fr.xlf -> letter.fr.docx: "
            "Cher client, | Votre commande est partie.") in out
    assert ("page.html: 3 units -> page.xlf -> page.fr.xlf -> page.fr.html: "
            "Bienvenue | Heures d'ouverture | Nous sommes ouverts tous les jours.") in out
