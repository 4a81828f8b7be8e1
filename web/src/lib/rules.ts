// The split rule editor's model: every kind's options in one form, turned
// into the SplitRule the commands take.
import type { NumeralKind, SplitRule, SplitRuleKind } from '../api/types';

export interface RuleForm {
  kind: SplitRuleKind;
  // auto, smart, delimiter
  ignoreQuotes: boolean;
  keepHeading: boolean;
  // smart
  prefix: string;
  suffix: string;
  numeral: NumeralKind;
  onlyHeadingLine: boolean;
  subSuffix: string;
  // fixedChars
  maxChars: number;
  // feature
  pattern: string;
  ignoreCase: boolean;
  // delimiter
  delimiterMode: 'text' | 'regex';
  delimiter: string;
  onlyStandaloneLine: boolean;
  keepDelimiterAsHeading: boolean;
  fallbackToSingleChapter: boolean;
}

export const RULE_KINDS: { value: SplitRuleKind; label: string; hint: string }[] = [
  { value: 'auto', label: '自动识别', hint: '识别常见的章节标题（第X章、序章、番外等）' },
  { value: 'smart', label: '智能规则', hint: '前缀 + 序号 + 后缀，如“第一百章”' },
  { value: 'feature', label: '特征匹配', hint: '用正则表达式匹配标题行' },
  { value: 'delimiter', label: '分隔符', hint: '以分隔符（如 ***）切分' },
  { value: 'fixedChars', label: '按字数', hint: '每章约固定字数' },
];

export const NUMERALS: { value: NumeralKind; label: string }[] = [
  { value: 'any', label: '任意' },
  { value: 'chinese', label: '中文数字' },
  { value: 'arabic', label: '阿拉伯数字' },
  { value: 'roman', label: '罗马数字' },
];

export function defaultRuleForm(kind: SplitRuleKind = 'auto'): RuleForm {
  return {
    kind,
    ignoreQuotes: kind !== 'smart',
    keepHeading: kind === 'smart',
    prefix: '第',
    suffix: '章',
    numeral: 'any',
    onlyHeadingLine: false,
    subSuffix: '',
    maxChars: 5000,
    pattern: '',
    ignoreCase: false,
    delimiterMode: 'text',
    delimiter: '',
    onlyStandaloneLine: true,
    keepDelimiterAsHeading: false,
    fallbackToSingleChapter: true,
  };
}

/** Switching kind resets the options whose defaults differ between kinds. */
export function withKind(form: RuleForm, kind: SplitRuleKind): RuleForm {
  const d = defaultRuleForm(kind);
  return { ...form, kind, ignoreQuotes: d.ignoreQuotes, keepHeading: d.keepHeading };
}

/** What is missing before the rule can run; null when it can. */
export function ruleProblem(form: RuleForm): string | null {
  switch (form.kind) {
    case 'smart':
      return form.prefix.trim() || form.suffix.trim() ? null : '请填写标题前缀或后缀';
    case 'feature':
      if (!form.pattern.trim()) return '请填写匹配标题的正则表达式';
      try {
        new RegExp(form.pattern, 'u');
      } catch {
        return '正则表达式无效';
      }
      return null;
    case 'delimiter':
      return form.delimiter.trim() ? null : '请填写分隔符';
    case 'fixedChars':
      return Number.isInteger(form.maxChars) && form.maxChars >= 50 ? null : '每章字数至少 50';
    default:
      return null;
  }
}

export function toSplitRule(form: RuleForm): SplitRule {
  switch (form.kind) {
    case 'auto':
      return { kind: 'auto', ignoreQuotes: form.ignoreQuotes, keepHeading: form.keepHeading };
    case 'smart':
      return {
        kind: 'smart',
        prefix: form.prefix,
        suffix: form.suffix,
        numeral: form.numeral,
        onlyHeadingLine: form.onlyHeadingLine,
        ignoreQuotes: form.ignoreQuotes,
        keepHeading: form.keepHeading,
        subSuffix: form.subSuffix.trim() ? form.subSuffix : null,
      };
    case 'fixedChars':
      return { kind: 'fixedChars', maxChars: Math.max(50, Math.floor(form.maxChars)), keepParagraph: true };
    case 'feature':
      return { kind: 'feature', pattern: form.pattern, ignoreCase: form.ignoreCase };
    case 'delimiter':
      return {
        kind: 'delimiter',
        mode: form.delimiterMode,
        value: form.delimiter,
        onlyStandaloneLine: form.onlyStandaloneLine,
        ignoreQuotes: form.ignoreQuotes,
        keepDelimiterAsHeading: form.keepDelimiterAsHeading,
        fallbackToSingleChapter: form.fallbackToSingleChapter,
      };
  }
}
