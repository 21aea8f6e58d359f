// Dumps the general categories and the lowercase mappings of one Unicode
// version as JSON, from the @unicode/unicode-X.Y.Z npm package.
// Usage: node unicode_dump.mjs <package dir> > ucd.json
const base = process.argv[2];
const cats = {Lu:'Uppercase_Letter',Ll:'Lowercase_Letter',Lt:'Titlecase_Letter',Lm:'Modifier_Letter',Lo:'Other_Letter',
Mn:'Nonspacing_Mark',Mc:'Spacing_Mark',Me:'Enclosing_Mark',Nd:'Decimal_Number',Nl:'Letter_Number',No:'Other_Number',
Pc:'Connector_Punctuation',Pd:'Dash_Punctuation',Ps:'Open_Punctuation',Pe:'Close_Punctuation',Pi:'Initial_Punctuation',
Pf:'Final_Punctuation',Po:'Other_Punctuation',Sm:'Math_Symbol',Sc:'Currency_Symbol',Sk:'Modifier_Symbol',So:'Other_Symbol',
Zs:'Space_Separator',Zl:'Line_Separator',Zp:'Paragraph_Separator',Cc:'Control',Cf:'Format',Cs:'Surrogate',Co:'Private_Use'};
const out = {cat:{}};
for (const [k,d] of Object.entries(cats)) {
  const m = await import(`${base}/General_Category/${d}/ranges.mjs`);
  out.cat[k] = m.default.map(r => [r.begin, r.end]);
}
const low = (await import(`${base}/Simple_Case_Mapping/Lowercase/code-points.mjs`)).default;
out.lower = [...low.entries()];
const sp = (await import(`${base}/Special_Casing/Lowercase/code-points.mjs`)).default;
out.special = [...sp.entries()];
console.log(JSON.stringify(out));
