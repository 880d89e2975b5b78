#include "vesk_search/semantic.hpp"

namespace vesk_search::semantic {

std::vector<float> embed_text(std::string_view, std::size_t dimension) {
  return std::vector<float>(dimension == 0 ? 1 : dimension, 0.0f);
}
double closeness(const std::vector<float>&, const std::vector<float>&) { return 0.0; }
SemanticIndex::SemanticIndex(std::size_t dimension) : dimension_(dimension) {}
bool SemanticIndex::contains(std::string_view url) const { return slot_of_.find(url) != slot_of_.end(); }
void SemanticIndex::clear() {}
void SemanticIndex::index_texts(std::string_view, std::string_view, std::string_view, std::string_view) {}
void SemanticIndex::insert(std::string_view, DocumentEmbedding) {}
const DocumentEmbedding* SemanticIndex::find(std::string_view) const { return nullptr; }
QueryEmbedding SemanticIndex::embed_query(std::string_view) const { return {}; }
double SemanticIndex::similarity(std::string_view, std::string_view) const { return 0.0; }
double SemanticIndex::similarity(const QueryEmbedding&, std::string_view) const { return 0.0; }
std::vector<std::pair<std::string, double>> SemanticIndex::top_k(std::string_view, std::size_t) const { return {}; }
std::vector<std::pair<std::string, double>> SemanticIndex::top_k(const QueryEmbedding&, std::size_t) const { return {}; }
double SemanticIndex::closeness_at(const QueryEmbedding&, std::size_t) const { return 0.0; }

}  // namespace vesk_search::semantic
