"""The settings dialog in the real window: keys, services and the custom server."""

import os
import time

from harness import main, wait_for
from settings_support import ELEMENT, SettingsCase, toml_value

ENTER = "\ue007"


class KeyTests(SettingsCase):
    def test_a_saved_key_shows_saved_lands_in_the_store_and_clears_the_banner(self):
        driver, page = self.start_page()
        self.assertEqual(page.text("#setup-text"),
                         "Add your ElevenLabs API key to start making subtitles.")
        page.click(page.find("#setup-add"))
        wait_for(page.dialog_open, 5, what="the dialog")

        # The default services: ElevenLabs transcribes (sign-up and key links), xAI translates.
        self.assertEqual(page.labels(), [
            "Transcription", "Service", "Spoken language", "ElevenLabs API key", "Translation",
            "Service", "Model", "Translate into", "xAI API key", "If that fails"])
        links = page.js("return [...document.querySelectorAll('#pane-services button.link')]"
                        ".map(b => b.textContent)")
        self.assertEqual(links, ["New to ElevenLabs? Create an account",
                                 "Already have an account? Find your key", "Get a key from xAI"])
        field = page.control("ElevenLabs API key", "input")
        attrs = page.js("const e = arguments[0]; return [e.type, e.placeholder,"
                        " e.getAttribute('autocomplete'), e.spellcheck]", {ELEMENT: field})
        self.assertEqual(attrs, ["password", "Paste your key", "off", False])
        driver.screenshot("settings-key-entry-760x560.png")

        # Spaces only: nothing is sent, the row stays an entry row.
        page.type(field, "    ")
        page.click(page.by_text("Save", "button", "#pane-services"))
        time.sleep(0.8)
        self.assertFalse(os.path.exists(self.credentials_path))
        self.assertIn("ElevenLabs API key", page.labels())
        self.assertEqual(page.js("return document.querySelectorAll('#pane-services .saved')"
                                 ".length"), 0)

        # A key, with blanks around it, saved with Enter.
        field = page.control("ElevenLabs API key", "input")
        page.type(field, "  el-secret-1  " + ENTER)
        wait_for(lambda: page.js("return document.querySelectorAll('#pane-services .saved')"
                                 ".length") == 1, 10, what="the Saved mark")
        self.assertIn('elevenlabs = "el-secret-1"', self.credentials_text())
        self.assertEqual(page.text("#pane-services .saved"), "Saved")
        self.assertTrue(page.by_text("Replace…", "button", "#pane-services"))
        # The key never comes back into the page.
        self.assertNotIn("el-secret-1", page.js("return document.documentElement.outerHTML"))
        # The banner now asks for the translation key, and goes once that is saved too.
        wait_for(lambda: page.text("#setup-text") ==
                 "Add your xAI API key to start making subtitles.", 5, what="the xAI banner")
        page.type(page.control("xAI API key", "input"), "xai-secret-2")
        page.click(page.by_text("Save", "button", "#pane-services"))
        wait_for(lambda: not page.visible("#setup"), 10, what="the banner to go")
        self.assertIn('xai = "xai-secret-2"', self.credentials_text())

        # Replace… brings the entry row back; spaces still send nothing; a new key replaces.
        before = self.credentials_text()
        page.click(page.by_text("Replace…", "button", "#pane-services"))
        field = page.control("ElevenLabs API key", "input")
        page.type(field, "   " + ENTER)
        time.sleep(0.8)
        self.assertEqual(self.credentials_text(), before)
        self.assertEqual(page.js("return document.querySelectorAll('#pane-services .saved')"
                                 ".length"), 1)  # only xAI's
        page.type(page.control("ElevenLabs API key", "input"), "el-secret-3" + ENTER)
        wait_for(lambda: 'elevenlabs = "el-secret-3"' in self.credentials_text(), 10,
                 what="the replaced key")
        wait_for(lambda: page.js("return document.querySelectorAll('#pane-services .saved')"
                                 ".length") == 2, 10, what="both Saved marks")


class ServicesTests(SettingsCase):
    def test_off_the_shared_key_row_and_a_fallback_with_its_own(self):
        self.write_config('[transcribe]\nprovider = "openai"\n\n[translate]\nprovider = "xai"\n'
                          'model = "grok-custom"\nfallback = "gemini"\nconcurrency = 3\n')
        driver, page = self.start_page()
        self.open_settings(page)
        self.assertEqual(page.labels(), [
            "Transcription", "Service", "Spoken language", "OpenAI API key", "Translation",
            "Service", "Model", "Translate into", "xAI API key", "If that fails",
            "Google Gemini API key"])
        self.assertEqual(page.choices("If that fails"), [
            ["", "Stop"], ["gemini", "Use Google Gemini"], ["openai", "Use OpenAI"],
            ["deepseek", "Use DeepSeek"], ["openrouter", "Use OpenRouter"],
            ["ollama", "Use Ollama (on this computer)"],
            ["custom", "Use Custom (OpenAI-compatible)"]])
        self.assertEqual(page.choices("Service")[:2], [["none", "Off"], ["xai", "xAI"]])

        # Off hides everything below the service and keeps the fallback in the file.
        page.choose("Service", "Off")
        wait_for(lambda: toml_value(self.config_text(), "translate", "provider") == '"none"', 10,
                 what="the save")
        text = self.config_text()
        self.assertEqual(toml_value(text, "translate", "model"), '""')
        self.assertEqual(toml_value(text, "translate", "fallback"), '"gemini"')
        self.assertEqual(toml_value(text, "translate", "concurrency"), "3")
        wait_for(lambda: page.labels() == ["Transcription", "Service", "Spoken language",
                                           "OpenAI API key", "Translation", "Service"], 5,
                 what="the fields to go")

        # The transcription service chosen for translation: one key row, under Transcription.
        page.choose("Service", "OpenAI")
        wait_for(lambda: toml_value(self.config_text(), "translate", "provider") == '"openai"',
                 10, what="the save")
        wait_for(lambda: "Model" in page.labels(), 5, what="the fields")
        self.assertEqual(page.labels().count("OpenAI API key"), 1)
        self.assertEqual(page.labels(), [
            "Transcription", "Service", "Spoken language", "OpenAI API key", "Translation",
            "Service", "Model", "Translate into", "If that fails", "Google Gemini API key"])
        model = page.control("Model")
        self.assertEqual(page.js("return arguments[0].placeholder", {ELEMENT: model}),
                         "gpt-5-mini")

        # A fallback of its own, then back to Stop.
        page.choose("If that fails", "Use DeepSeek")
        wait_for(lambda: toml_value(self.config_text(), "translate", "fallback") == '"deepseek"',
                 10, what="the fallback save")
        wait_for(lambda: page.labels()[-1] == "DeepSeek API key", 5, what="its key row")
        page.choose("If that fails", "Stop")
        wait_for(lambda: toml_value(self.config_text(), "translate", "fallback") == '""', 10,
                 what="Stop")
        wait_for(lambda: page.labels()[-1] == "If that fails", 5, what="no fallback row")

        # A translating service without a usual model asks for one.
        page.choose("Service", "OpenRouter")
        wait_for(lambda: "OpenRouter API key" in page.labels(), 5, what="OpenRouter's fields")
        self.assertEqual(page.js("return arguments[0].placeholder",
                                 {ELEMENT: page.control("Model")}), "Required")

    def test_a_fallback_equal_to_the_service_shows_its_key_row_once(self):
        # Written by hand: the native side ignores such a fallback.
        self.write_config('[translate]\nprovider = "xai"\nfallback = "xai"\n')
        driver, page = self.start_page()
        self.open_settings(page)
        self.assertEqual(page.labels().count("xAI API key"), 1)
        # Its select offers no such choice and so shows "Stop"; the setting is kept until a pick.
        self.assertEqual(page.js("const s = [...document.querySelectorAll('#pane-services select')]"
                                 "[1]; return s.options[s.selectedIndex].textContent"), "Stop")

    def test_the_custom_server_and_the_spoken_subtitles(self):
        driver, page = self.start_page()
        self.open_settings(page)
        self.assertNotIn("Custom server", page.labels())
        page.choose("Service", "Custom (OpenAI-compatible)")
        wait_for(lambda: "Custom server" in page.labels(), 10, what="the Custom server group")
        self.assertIn("API key (optional)", page.labels())
        self.assertEqual(page.labels()[-2:], ["Custom server", "Address"])
        address = page.control("Address")
        self.assertEqual(page.js("return arguments[0].placeholder", {ELEMENT: address}),
                         "http://localhost:8080/v1")
        # The custom service's key row has no links: it has no pages.
        self.assertEqual(page.js("return [...document.querySelectorAll('#pane-services "
                                 "button.link')].map(b => b.textContent)"),
                         ["New to ElevenLabs? Create an account",
                          "Already have an account? Find your key"])
        page.type(address, "  http://127.0.0.1:9999/v1  " + ENTER)
        wait_for(lambda: toml_value(self.config_text(), "translate", "base_url") ==
                 '"http://127.0.0.1:9999/v1"', 10, what="the address in the file")
        self.assertEqual(toml_value(self.config_text(), "transcribe", "base_url"),
                         '"http://127.0.0.1:9999/v1"')
        self.assertEqual(toml_value(self.config_text(), "translate", "model"), '""')

        # The spoken-language subtitles, and the spoken language with its help.
        page.click(page.element("return [...document.querySelectorAll('#pane-services "
                                "label.check')].find(l => l.textContent === 'Also save "
                                "subtitles in the spoken language')?.querySelector('input')"))
        wait_for(lambda: toml_value(self.config_text(), "output", "keep_original") == "true", 10,
                 what="keep_original")
        language = page.control("Spoken language")
        self.assertEqual(page.js("const e = arguments[0]; return [e.placeholder, e.spellcheck,"
                                 " e.closest('.field').querySelector('small').textContent]",
                                 {ELEMENT: language}),
                         ["ja", False, "The language code of the speech, such as ja, ko or zh"])
        page.type(language, "\ue003\ue003ko" + ENTER)
        wait_for(lambda: toml_value(self.config_text(), "transcribe", "language") == '"ko"', 10,
                 what="the language")
        self.assertIn("sent to ElevenLabs, using your own account.",
                      page.text("#pane-services fieldset"))


if __name__ == "__main__":
    main()
