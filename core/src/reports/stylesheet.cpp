#include "reports/html.hpp"

namespace tarnwell::reports {

// The findings table fits the page's width (fixed layout with shares of the
// width rather than pixel widths, smaller type, cells that wrap), so every
// column stays in view in a 1280-pixel window without sideways scrolling.
std::string_view report_stylesheet() {
  static constexpr std::string_view kCss = R"CSS(@media print {
  * { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
}
* { margin: 0; padding: 0; box-sizing: border-box; }
body {
  font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif;
  color: #0f172a;
  line-height: 1.6;
  padding: 28px;
  background: radial-gradient(circle at top left, #ecfdf5 0%, #f8fafc 45%, #eef2f7 100%);
}
.page {
  max-width: 1180px;
  margin: 0 auto;
  background: #ffffff;
  border: 1px solid #dbe7e2;
  border-radius: 28px;
  overflow: hidden;
  box-shadow: 0 30px 80px rgba(15, 23, 42, 0.12), 0 8px 24px rgba(15, 23, 42, 0.06);
}
.header {
  position: relative;
  overflow: hidden;
  background: linear-gradient(135deg, #064e3b 0%, #059669 54%, #10b981 100%);
  color: #ffffff;
  padding: 46px 52px 42px;
}
.header::before {
  content: "";
  position: absolute;
  width: 420px;
  height: 420px;
  top: -210px;
  right: -120px;
  border-radius: 50%;
  background: rgba(255, 255, 255, 0.08);
}
.header::after {
  content: "";
  position: absolute;
  width: 260px;
  height: 260px;
  bottom: -150px;
  left: 38%;
  border-radius: 50%;
  background: rgba(255, 255, 255, 0.06);
}
.header-inner { position: relative; z-index: 1; }
.header-top {
  display: flex;
  justify-content: space-between;
  align-items: flex-start;
  gap: 28px;
}
.brand-block { display: flex; align-items: center; gap: 26px; }
.brand-mark {
  flex: 0 0 auto;
  width: 184px;
  height: 116px;
  border-radius: 28px;
  background: #000000;
  display: flex;
  align-items: center;
  justify-content: center;
  box-shadow: 0 12px 30px rgba(0, 0, 0, 0.25);
}
.brand-mark img { display: block; max-width: 146px; max-height: 86px; }
.eyebrow {
  font-size: 11px;
  font-weight: 800;
  text-transform: uppercase;
  letter-spacing: 0.16em;
  color: #bbf7d0;
  margin-bottom: 6px;
}
.header h1 { font-size: 34px; font-weight: 800; line-height: 1.15; letter-spacing: -0.01em; }
.subtitle { font-size: 15px; color: #dcfce7; margin-top: 10px; max-width: 620px; }
.report-classification {
  flex: 0 0 auto;
  padding: 10px 18px;
  border-radius: 999px;
  background: rgba(255, 255, 255, 0.16);
  border: 1px solid rgba(255, 255, 255, 0.28);
  font-size: 11px;
  font-weight: 800;
  letter-spacing: 0.12em;
  text-transform: uppercase;
  text-align: center;
  line-height: 1.5;
}
.meta {
  display: grid;
  grid-template-columns: repeat(4, 1fr);
  gap: 12px;
  margin-top: 30px;
}
.meta-chip {
  display: block;
  padding: 10px 14px;
  border-radius: 14px;
  background: rgba(255, 255, 255, 0.13);
  border: 1px solid rgba(255, 255, 255, 0.2);
  font-size: 12px;
  color: #ecfdf5;
  overflow-wrap: anywhere;
}
.meta-chip strong { color: #ffffff; font-weight: 700; margin-right: 4px; }
.content { padding: 38px 44px 44px; }
.section {
  background: #ffffff;
  border: 1px solid #e2e8f0;
  border-radius: 20px;
  padding: 24px;
  margin-bottom: 28px;
  box-shadow: 0 6px 18px rgba(15, 23, 42, 0.04);
}
.section:last-child { margin-bottom: 0; }
.section-title {
  position: relative;
  font-size: 18px;
  font-weight: 800;
  color: #0f172a;
  padding-bottom: 12px;
  margin-bottom: 18px;
  border-bottom: 1px solid #d1fae5;
}
.section-icon {
  display: inline-block;
  width: 18px;
  height: 18px;
  margin-right: 8px;
  vertical-align: -3px;
  color: #059669;
}
.section-title::after {
  content: "";
  position: absolute;
  right: 0;
  bottom: -2px;
  width: 78px;
  height: 3px;
  border-radius: 3px;
  background: linear-gradient(90deg, #059669, #99f6e4);
}
.section-note { font-size: 13px; font-weight: 500; color: #64748b; }
.kpi-grid, .sev-grid {
  display: grid;
  grid-template-columns: repeat(4, 1fr);
  gap: 16px;
}
.kpi {
  position: relative;
  overflow: hidden;
  background: #f8fafc;
  border: 1px solid #e2e8f0;
  border-radius: 16px;
  padding: 22px 18px 18px;
  text-align: center;
}
.kpi::before {
  content: "";
  position: absolute;
  top: 0;
  left: 0;
  right: 0;
  height: 4px;
  background: linear-gradient(90deg, #059669, #34d399);
}
.kpi .value { font-size: 36px; font-weight: 850; line-height: 1.1; font-variant-numeric: tabular-nums; }
.kpi .label {
  font-size: 11px;
  font-weight: 700;
  text-transform: uppercase;
  letter-spacing: 0.08em;
  color: #475569;
  margin-top: 6px;
}
.sev-card {
  border-radius: 16px;
  padding: 18px;
  color: #ffffff;
  text-align: center;
  box-shadow: 0 6px 16px rgba(15, 23, 42, 0.1);
}
.sev-card .value { font-size: 30px; font-weight: 800; line-height: 1.1; }
.sev-card .label {
  font-size: 11px;
  font-weight: 700;
  text-transform: uppercase;
  letter-spacing: 0.08em;
  opacity: 0.92;
  margin-top: 4px;
}
.chart-row { display: flex; align-items: center; gap: 34px; }
.donut-container {
  position: relative;
  flex: 0 0 auto;
  width: 184px;
  height: 184px;
  border-radius: 50%;
}
.donut-inner {
  position: absolute;
  inset: 36px;
  border-radius: 50%;
  background: #ffffff;
  display: flex;
  flex-direction: column;
  align-items: center;
  justify-content: center;
  box-shadow: inset 0 0 0 1px #e2e8f0;
}
.legend { flex: 1 1 auto; min-width: 0; }
.legend td:nth-child(2) { width: 45%; }
.bar {
  height: 22px;
  border-radius: 11px;
  background: #e2e8f0;
  overflow: hidden;
}
.bar > div { height: 100%; border-radius: 11px; }
.badge {
  display: inline-block;
  padding: 2px 9px;
  border-radius: 999px;
  color: #ffffff;
  font-size: 10px;
  font-weight: 700;
  letter-spacing: 0.04em;
  text-transform: uppercase;
  white-space: nowrap;
}
table {
  width: 100%;
  border-collapse: separate;
  border-spacing: 0;
}
th {
  font-size: 11px;
  font-weight: 700;
  text-transform: uppercase;
  letter-spacing: 0.06em;
  color: #475569;
  background: #f1f5f9;
  text-align: left;
  padding: 10px 12px;
  border-bottom: 1px solid #e2e8f0;
}
td {
  font-size: 13px;
  vertical-align: top;
  padding: 10px 12px;
  border-bottom: 1px solid #e5edf5;
}
tr.zebra td { background: #f8fafc; }
tbody tr:hover td { background: #f0fdfa; }
.table-scroll {
  overflow-x: auto;
  border: 1px solid #e2e8f0;
  border-radius: 14px;
}
.findings-table { table-layout: fixed; width: 100%; }
.findings-table thead th { position: sticky; top: 0; z-index: 1; }
.findings-table th {
  font-size: 9.5px;
  letter-spacing: 0.02em;
  padding: 8px 5px;
}
.findings-table td {
  font-size: 12px;
  padding: 8px 5px;
  overflow-wrap: anywhere;
}
.findings-table th:nth-child(1) { width: 3%; }
.findings-table th:nth-child(2) { width: 6%; }
.findings-table th:nth-child(3) { width: 6.5%; }
.findings-table th:nth-child(4) { width: 6.5%; }
.findings-table th:nth-child(5) { width: 7%; }
.findings-table th:nth-child(6) { width: 7%; }
.findings-table th:nth-child(7) { width: 11%; }
.findings-table th:nth-child(8) { width: 8%; }
.findings-table th:nth-child(9) { width: 5%; }
.findings-table th:nth-child(10) { width: 7%; }
.findings-table th:nth-child(11) { width: 4.5%; }
.findings-table th:nth-child(12) { width: 9%; }
.findings-table th:nth-child(13) { width: 12.5%; }
.findings-table th:nth-child(14) { width: 7%; }
.findings-table th:nth-child(n+7):nth-child(-n+11),
.findings-table td:nth-child(n+7):nth-child(-n+11) { text-align: center; }
.findings-table .badge, .findings-table .classif-pill {
  padding: 2px 5px;
  letter-spacing: 0.02em;
  white-space: normal;
  overflow-wrap: anywhere;
}
.row-index { font-variant-numeric: tabular-nums; }
.value-cell {
  word-break: break-all;
  overflow-wrap: anywhere;
  background: rgba(241, 245, 249, 0.6);
}
.date-cell { font-size: 11px; }
.empty-cell {
  background-image: repeating-linear-gradient(135deg, rgba(148, 163, 184, 0.12) 0, rgba(148, 163, 184, 0.12) 4px,
    transparent 4px, transparent 8px);
}
.count-cell, .confidence-cell { font-weight: 700; font-variant-numeric: tabular-nums; }
.classif-pill {
  display: inline-block;
  padding: 2px 9px;
  border-radius: 999px;
  font-size: 10px;
  font-weight: 700;
  letter-spacing: 0.04em;
  text-transform: uppercase;
  white-space: nowrap;
}
.classif-secret { color: #b91c1c; background: #fee2e2; }
.classif-confidential { color: #92400e; background: #fef3c7; }
.classif-internal { color: #047857; background: #d1fae5; }
.info-grid {
  display: grid;
  grid-template-columns: 1fr 1fr;
  border: 1px solid #e2e8f0;
  border-radius: 14px;
  overflow: hidden;
}
.info-row {
  display: flex;
  border-bottom: 1px solid #e2e8f0;
}
.info-row:nth-last-child(-n+2) { border-bottom: none; }
.info-label {
  flex: 0 0 190px;
  padding: 10px 14px;
  background: #f8fafc;
  font-size: 11px;
  font-weight: 700;
  text-transform: uppercase;
  letter-spacing: 0.06em;
  color: #475569;
}
.info-value {
  flex: 1 1 auto;
  min-width: 0;
  padding: 10px 14px;
  font-size: 13px;
  overflow-wrap: anywhere;
}
.pattern-preview { margin-bottom: 8px; }
.pattern-disclosure {
  border: 1px dashed #a7f3d0;
  border-radius: 12px;
  padding: 8px 12px;
}
.pattern-disclosure[open] { border-style: solid; }
.pattern-disclosure summary {
  cursor: pointer;
  list-style: none;
  font-size: 11px;
  font-weight: 700;
  text-transform: uppercase;
  letter-spacing: 0.06em;
  color: #047857;
}
.pattern-disclosure summary::-webkit-details-marker { display: none; }
.pattern-disclosure summary::before {
  content: "";
  display: inline-block;
  margin-right: 8px;
  border-style: solid;
  border-width: 4px 0 4px 6px;
  border-color: transparent transparent transparent #047857;
  transition: transform 0.15s ease;
}
.pattern-disclosure[open] summary::before { transform: rotate(90deg); }
.pattern-list {
  margin-top: 8px;
  padding: 10px 12px;
  background: #ffffff;
  border: 1px solid #e2e8f0;
  border-radius: 10px;
  overflow-wrap: anywhere;
}
.regulation-grid {
  display: grid;
  grid-template-columns: repeat(auto-fill, minmax(260px, 1fr));
  gap: 14px;
}
.regulation-card {
  display: flex;
  justify-content: space-between;
  align-items: center;
  gap: 12px;
  padding: 14px 16px;
  border: 1px solid #e2e8f0;
  border-radius: 14px;
  background: #f8fafc;
}
.regulation-name {
  font-size: 12px;
  font-weight: 700;
  text-transform: uppercase;
  letter-spacing: 0.04em;
  color: #0f172a;
}
.regulation-count {
  flex: 0 0 auto;
  padding: 3px 10px;
  border-radius: 999px;
  background: #d1fae5;
  color: #047857;
  font-size: 12px;
  font-weight: 700;
  white-space: nowrap;
}
ul.remediation { list-style: disc; padding-left: 20px; }
ul.remediation li { margin-bottom: 8px; font-size: 13px; }
ul.remediation li:last-child { margin-bottom: 0; }
.center { text-align: center; }
.num { text-align: right; font-weight: 700; font-variant-numeric: tabular-nums; }
.strong { font-weight: 700; }
.muted { color: #64748b; }
.mono { font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, 'Liberation Mono', monospace; }
.footer {
  margin-top: 28px;
  padding: 18px;
  text-align: center;
  font-size: 11px;
  color: #64748b;
  border: 1px solid #e2e8f0;
  border-radius: 14px;
  background: #f8fafc;
}
@media (max-width: 900px) {
  body { padding: 12px; }
  .page { border-radius: 18px; }
  .header { padding: 30px 24px; }
  .header-top, .brand-block, .chart-row { flex-direction: column; align-items: flex-start; }
  .meta, .kpi-grid, .sev-grid, .info-grid { grid-template-columns: 1fr; }
  .content { padding: 22px 16px; }
  .section { border-radius: 14px; padding: 16px; }
  .info-row:nth-last-child(-n+2) { border-bottom: 1px solid #e2e8f0; }
  .info-row:last-child { border-bottom: none; }
}
@media print {
  body { padding: 0; background: none; }
  .page { max-width: none; border: none; border-radius: 0; box-shadow: none; }
  .header { border-radius: 0; }
  .section { break-inside: avoid; box-shadow: none; }
  .table-scroll { overflow: visible; }
  .findings-table { min-width: 0; }
  tbody tr:hover td { background: inherit; }
}
)CSS";
  return kCss;
}

}  // namespace tarnwell::reports
