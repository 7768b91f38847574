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
              warnGlyph: css('#setup .px', 'backgroundColor'),
              mutedGlyph: css('#watch-glyph .px', 'backgroundColor'),
              // The cat's cells by colour, counted from the runs of its paths ("h" and a length).
              cat: [...document.querySelectorAll('.brand svg.cat path')].flatMap(p => {
                const cells = [...p.getAttribute('d').matchAll(/h(\d+)/g)]
                  .reduce((n, m) => n + Number(m[1]), 0);
                return Array(cells).fill(getComputedStyle(p).fill);
              }),
              // Every glyph: its name, its box, hidden from assistive technology, crisp (the
              // cat's own shapes, the others' mask image).
              glyphs: [...document.querySelectorAll('.px')].map(s => s instanceof SVGElement
                ? ['cat', s.getAttribute('width') + 'px', s.getAttribute('height') + 'px',
                   s.getAttribute('aria-hidden'), s.getAttribute('shape-rendering') === 'crispEdges']
                : [s.dataset.glyphName, s.style.width, s.style.height, s.getAttribute('aria-hidden'),
                   getComputedStyle(s).webkitMaskImage.includes('crispEdges')]),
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
        glyphs = {tuple(g) for g in look["glyphs"]}
        for expected in [("cat", "24px", "20px"),     # the brand cat at scale 2
                         ("gear", "16px", "16px"),    # 8 x 8 cells
                         ("check", "21px", "18px"),   # the banner check at scale 3
                         ("key", "24px", "12px"),     # the banner key at scale 3
                         ("close", "10px", "10px")]:  # the dialog's close glyph
            self.assertIn(expected + ("true", True), glyphs)
        self.assertTrue(all(g[3:] == ["true", True] for g in look["glyphs"]), look["glyphs"])


if __name__ == "__main__":
    main()
