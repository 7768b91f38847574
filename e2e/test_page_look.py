"""The look of the real window: palette, pixel font, glyphs and screenshots."""

from harness import main
from page_case import PageCase


class LookTests(PageCase):
    PALETTE = {
        "--night": "#0d1220", "--surface": "#141b31", "--line": "#2a3454", "--ink": "#05070d",
        "--text": "#f2efe9", "--muted": "#b4bad0", "--accent": "#ef4444",
        "--accent-text": "#ff8a8a", "--button": "#dc2626", "--button-strong": "#b91c1c",
        "--ok": "#6ee7a0", "--warn": "#ffc866",
    }

    def test_pixel_font_palette_and_glyphs(self):
        self.launch()
        look = self.js("""
            const root = getComputedStyle(document.documentElement);
            const css = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
            return {
              palette: Object.fromEntries(arguments[0].map(p => [p, root.getPropertyValue(p).trim()])),
              font: [...document.fonts].map(f => [f.family.replace(/"/g, ''), f.status, f.weight]),
              fontReady: document.fonts.check('700 18px "Pixelify Sans"'),
              brandFont: css('.brand', 'fontFamily'),
              body: [css('body', 'backgroundColor'), css('body', 'color')],
              footer: css('.foot', 'backgroundColor'),
              banner: css('#setup', 'backgroundColor'),
              prominent: [css('#setup-add', 'backgroundColor'), css('#setup-add', 'color')],
              link: css('#setup-signup', 'color'),
              warnGlyph: css('#setup svg.px', 'color'),
              mutedGlyph: css('#watch-glyph svg.px', 'color'),
              // The cat's cells by colour, counted from the runs of its paths ("h" and a length).
              cat: [...document.querySelectorAll('#glyph-cat path')].flatMap(p => {
                const cells = [...p.getAttribute('d').matchAll(/h(\d+)/g)]
                  .reduce((n, m) => n + Number(m[1]), 0);
                return Array(cells).fill(getComputedStyle(p).fill);
              }),
              catShown: document.querySelector('.brand svg use').getAttribute('href'),
              glyphs: [...document.querySelectorAll('svg.px')].map(s => [
                s.getAttribute('viewBox'), s.getAttribute('width'), s.getAttribute('height'),
                s.getAttribute('shape-rendering'), s.getAttribute('aria-hidden')]),
            };""", list(self.PALETTE))
        self.assertEqual(look["palette"], self.PALETTE)
        self.assertEqual(look["font"], [["Pixelify Sans", "loaded", "400 700"]])
        self.assertTrue(look["fontReady"])
        self.assertTrue(look["brandFont"].startswith('"Pixelify Sans"'), look["brandFont"])
        self.assertEqual(look["body"], ["rgb(13, 18, 32)", "rgb(242, 239, 233)"])
        self.assertEqual(look["footer"], "rgb(20, 27, 49)")
        self.assertEqual(look["banner"], "rgb(20, 27, 49)")
        self.assertEqual(look["prominent"], ["rgb(220, 38, 38)", "rgb(255, 255, 255)"])
        self.assertEqual(look["link"], "rgb(255, 138, 138)")
        self.assertEqual(look["warnGlyph"], "rgb(255, 200, 102)")
        self.assertEqual(look["mutedGlyph"], "rgb(180, 186, 208)")
        # The cat in its own colours: ink outline and eyes, a text-coloured face, a pink nose
        # and an accent collar; 12 x 10 cells at scale 2.
        self.assertEqual(sorted(set(look["cat"])), sorted({
            "rgb(5, 7, 13)", "rgb(242, 239, 233)", "rgb(249, 168, 180)", "rgb(239, 68, 68)"}))
        self.assertEqual(look["cat"].count("rgb(249, 168, 180)"), 2)
        self.assertEqual(look["cat"].count("rgb(239, 68, 68)"), 6)
        self.assertEqual(len(look["cat"]), 92)
        self.assertEqual(look["catShown"], "#glyph-cat")
        glyphs = {tuple(g) for g in look["glyphs"]}
        for expected in [("0 0 12 10", "24", "20"),   # the brand cat at scale 2
                         ("0 0 8 8", "16", "16"),     # the gear
                         ("0 0 7 6", "21", "18"),     # the banner check at scale 3
                         ("0 0 8 4", "24", "12"),     # the banner key at scale 3
                         ("0 0 5 5", "10", "10")]:    # the dialog's close glyph
            self.assertIn(expected + ("crispEdges", "true"), glyphs)


if __name__ == "__main__":
    main()
